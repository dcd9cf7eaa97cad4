#include "voice/onnx_metadata.h"

#include <set>

#include "voice/regular_file.h"

namespace velok::voice {

namespace {

// Field numbers of the ONNX protobuf messages read here.
constexpr uint64_t kModelGraph = 7; // ModelProto.graph
constexpr uint64_t kModelMetadata = 14; // ModelProto.metadata_props
constexpr uint64_t kGraphInitializer = 5; // GraphProto.initializer (TensorProto)
constexpr uint64_t kGraphInput = 11; // GraphProto.input (ValueInfoProto)
constexpr uint64_t kGraphOutput = 12; // GraphProto.output (ValueInfoProto)
constexpr uint64_t kGraphSparseInitializer = 15; // GraphProto.sparse_initializer
constexpr uint64_t kTensorName = 8; // TensorProto.name
constexpr uint64_t kSparseValues = 1; // SparseTensorProto.values (TensorProto)
constexpr uint64_t kValueName = 1; // ValueInfoProto.name
constexpr uint64_t kValueType = 2; // ValueInfoProto.type (TypeProto)
constexpr uint64_t kTypeTensor = 1; // TypeProto.tensor_type
constexpr uint64_t kTensorElementType = 1; // TypeProto.Tensor.elem_type
constexpr uint64_t kTensorShape = 2; // TypeProto.Tensor.shape
constexpr uint64_t kShapeDim = 1; // TensorShapeProto.dim

// The most read into memory for one entry, name or input description; weights are skipped.
constexpr uint64_t kMaxEntry = 16 * 1024 * 1024;

// A reader over one message of a model file: it never goes past the message's end, which is
// never past the end of the file, so a damaged length cannot make it read on.
class Fields
{
public:
    Fields(std::FILE *f, uint64_t begin, uint64_t end)
        : m_file(f)
        , m_pos(begin)
        , m_end(end)
    { }

    bool done() const { return m_pos >= m_end; }

    // The next field's number and wire type; false at a malformed field.
    bool next(uint64_t &field, uint64_t &wire)
    {
        uint64_t tag = 0;
        if (!varint(tag))
            return false;
        field = tag >> 3;
        wire = tag & 7;
        return field != 0; // no field has number 0: this is not a message
    }

    bool varint(uint64_t &value)
    {
        value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (m_pos >= m_end)
                return false;
            const int c = std::fgetc(m_file);
            if (c == EOF)
                return false;
            ++m_pos;
            value |= uint64_t(c & 0x7F) << shift;
            if ((c & 0x80) == 0)
                return true;
        }
        return false;
    }

    // The extent of a length-delimited field's contents, which the caller reads or skips.
    bool span(uint64_t &begin, uint64_t &end)
    {
        uint64_t length = 0;
        if (!varint(length) || length > m_end - m_pos)
            return false;
        begin = m_pos;
        end = m_pos + length;
        return true;
    }

    bool skip(uint64_t wire)
    {
        uint64_t ignored = 0;
        switch (wire) {
        case 0:
            return varint(ignored);
        case 1:
            return jump(8);
        case 5:
            return jump(4);
        case 2: {
            uint64_t begin = 0;
            uint64_t end = 0;
            return span(begin, end) && jump(end - m_pos);
        }
        default:
            return false;
        }
    }

    bool bytes(std::string &out)
    {
        uint64_t begin = 0;
        uint64_t end = 0;
        if (!span(begin, end) || end - begin > kMaxEntry)
            return false;
        out.assign(end - begin, '\0');
        if (!out.empty() && std::fread(out.data(), 1, out.size(), m_file) != out.size())
            return false;
        m_pos = end;
        return true;
    }

    // A nested message: its reader, after which this one goes on past it.
    bool message(Fields &inner)
    {
        uint64_t begin = 0;
        uint64_t end = 0;
        if (!span(begin, end))
            return false;
        inner = Fields(m_file, begin, end);
        m_pos = end;
        return true;
    }

    // Puts the file where this reader is, after a nested reader moved it.
    bool resume() { return fseeko(m_file, static_cast<off_t>(m_pos), SEEK_SET) == 0; }

private:
    bool jump(uint64_t n)
    {
        if (n > m_end - m_pos)
            return false;
        m_pos += n;
        return resume();
    }

    std::FILE *m_file;
    uint64_t m_pos;
    uint64_t m_end;
};

// Runs `visit` (field, wire type, reader) over every field of a message; visit reads or skips
// the field and says whether it could. The file position is restored after each field, so a
// visitor may read nested messages.
template <class Visit> bool each_field(Fields &fields, Visit &&visit)
{
    while (!fields.done()) {
        uint64_t field = 0;
        uint64_t wire = 0;
        if (!fields.next(field, wire) || !visit(field, wire, fields) || !fields.resume())
            return false;
    }
    return true;
}

// One StringStringEntryProto: key (1) and value (2), both strings.
bool read_entry(Fields &entry, std::string &key, std::string &value)
{
    return each_field(entry, [&](uint64_t field, uint64_t wire, Fields &f) {
        if (wire == 2 && field == 1)
            return f.bytes(key);
        if (wire == 2 && field == 2)
            return f.bytes(value);
        return f.skip(wire);
    });
}

bool read_shape_rank(Fields &shape, size_t &rank)
{
    rank = 0;
    return each_field(shape, [&](uint64_t field, uint64_t wire, Fields &f) {
        if (field == kShapeDim && wire == 2)
            ++rank;
        return f.skip(wire);
    });
}

bool read_tensor_type(Fields &tensor, OnnxValue &value)
{
    return each_field(tensor, [&](uint64_t field, uint64_t wire, Fields &f) {
        if (field == kTensorElementType && wire == 0) {
            uint64_t type = 0;
            if (!f.varint(type))
                return false;
            value.element_type = static_cast<int32_t>(type);
            return true;
        }
        if (field == kTensorShape && wire == 2) {
            Fields shape(nullptr, 0, 0);
            size_t rank = 0;
            if (!f.message(shape) || !read_shape_rank(shape, rank))
                return false;
            value.rank = rank;
            return true;
        }
        return f.skip(wire);
    });
}

bool read_value_info(Fields &info, OnnxValue &value)
{
    return each_field(info, [&](uint64_t field, uint64_t wire, Fields &f) {
        if (field == kValueName && wire == 2)
            return f.bytes(value.name);
        if (field == kValueType && wire == 2) {
            Fields type(nullptr, 0, 0);
            if (!f.message(type))
                return false;
            return each_field(type, [&](uint64_t tf, uint64_t tw, Fields &t) {
                if (tf == kTypeTensor && tw == 2) {
                    Fields tensor(nullptr, 0, 0);
                    return t.message(tensor) && read_tensor_type(tensor, value);
                }
                return t.skip(tw);
            });
        }
        return f.skip(wire);
    });
}

bool read_tensor_name(Fields &tensor, std::set<std::string> &names)
{
    return each_field(tensor, [&](uint64_t field, uint64_t wire, Fields &f) {
        if (field == kTensorName && wire == 2) {
            std::string name;
            if (!f.bytes(name))
                return false;
            names.insert(std::move(name));
            return true;
        }
        return f.skip(wire);
    });
}

struct ModelParts
{
    std::map<std::string, std::string> metadata;
    std::optional<OnnxGraphIo> graph;
};

bool read_graph(Fields &graph, OnnxGraphIo &io)
{
    std::vector<OnnxValue> inputs;
    std::set<std::string> initializers;
    const bool read = each_field(graph, [&](uint64_t field, uint64_t wire, Fields &f) {
        if (wire != 2)
            return f.skip(wire);
        Fields inner(nullptr, 0, 0);
        switch (field) {
        case kGraphInput:
        case kGraphOutput: {
            OnnxValue value;
            if (!f.message(inner) || !read_value_info(inner, value))
                return false;
            (field == kGraphInput ? inputs : io.outputs).push_back(std::move(value));
            return true;
        }
        case kGraphInitializer:
            return f.message(inner) && read_tensor_name(inner, initializers);
        case kGraphSparseInitializer:
            return f.message(inner) && each_field(inner, [&](uint64_t sf, uint64_t sw, Fields &s) {
                if (sf == kSparseValues && sw == 2) {
                    Fields values(nullptr, 0, 0);
                    return s.message(values) && read_tensor_name(values, initializers);
                }
                return s.skip(sw);
            });
        default:
            return f.skip(wire);
        }
    });
    if (!read)
        return false;
    for (auto &input : inputs) {
        if (!initializers.count(input.name))
            io.inputs.push_back(std::move(input));
    }
    return true;
}

std::optional<ModelParts> read_model(const std::string &path, bool with_graph)
{
    uint64_t size = 0;
    FileHandle file = open_regular_file(path, size);
    if (!file)
        return std::nullopt;
    Fields model(file.get(), 0, size);
    ModelParts parts;
    const bool read = each_field(model, [&](uint64_t field, uint64_t wire, Fields &f) {
        if (field == kModelMetadata && wire == 2) {
            Fields entry(nullptr, 0, 0);
            std::string key;
            std::string value;
            if (!f.message(entry) || !read_entry(entry, key, value))
                return false;
            parts.metadata[key] = value;
            return true;
        }
        if (with_graph && field == kModelGraph && wire == 2) {
            Fields graph(nullptr, 0, 0);
            OnnxGraphIo io;
            if (!f.message(graph) || !read_graph(graph, io))
                return false;
            parts.graph = std::move(io);
            return true;
        }
        return f.skip(wire);
    });
    if (!read)
        return std::nullopt;
    return parts;
}

} // namespace

std::optional<std::map<std::string, std::string>> read_onnx_metadata(const std::string &path)
{
    auto parts = read_model(path, false);
    if (!parts)
        return std::nullopt;
    return std::move(parts->metadata);
}

std::optional<OnnxGraphIo> read_onnx_graph_io(const std::string &path)
{
    auto parts = read_model(path, true);
    if (!parts)
        return std::nullopt;
    return std::move(parts->graph);
}

} // namespace velok::voice
