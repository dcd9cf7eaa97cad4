#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velok::voice {

// The metadata entries of an ONNX model file (its key-value properties), read without loading
// the graph; none when the file cannot be read as a model.
std::optional<std::map<std::string, std::string>> read_onnx_metadata(const std::string &path);

// One input or output of a model's graph as the model declares it.
struct OnnxValue
{
    std::string name;
    int32_t element_type = 0; // the tensor's element type (1 float, 7 int64), 0 when not a tensor
    std::optional<size_t> rank; // none when the model gives no shape
};

struct OnnxGraphIo
{
    // The inputs a caller has to feed: those with an initializer of the same name are left out.
    std::vector<OnnxValue> inputs;
    std::vector<OnnxValue> outputs;
};

// The inputs and outputs of a model's graph, read without loading its weights; none when the
// file cannot be read as a model or holds no graph.
std::optional<OnnxGraphIo> read_onnx_graph_io(const std::string &path);

inline constexpr int32_t kOnnxFloat = 1;
inline constexpr int32_t kOnnxInt64 = 7;

} // namespace velok::voice
