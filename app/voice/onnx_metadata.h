#pragma once

#include <map>
#include <optional>
#include <string>

namespace velok::voice {

// The metadata entries of an ONNX model file (its key-value properties), read without loading
// the graph; none when the file cannot be read as a model.
std::optional<std::map<std::string, std::string>> read_onnx_metadata(const std::string &path);

} // namespace velok::voice
