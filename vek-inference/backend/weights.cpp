// Safetensors reading, the weight-file search of a model folder, and the shared layers.
#include "vek-inference/backend/weights.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "records/json/json.hpp"
#include "vek-array/ops.hpp"
#include "vek-base/file.hpp"
#include "vek-base/log.hpp"
#include "vek-base/utf8.hpp"

namespace vek::backend {

namespace fs = std::filesystem;
namespace ar = vek::array;

namespace {

// Turns a model folder's safetensors files into one name-to-array map, builds linear and embedding
// layers from that map by name prefix, and runs their forward operations. load_safetensors_weights
// picks the files and merges what load_safetensors_file returns for each, with arrays built
// directly over the file mappings. The layer loaders look tensors up by full name, so they need
// the merged map, not a single shard. The linear and embedding forwards choose the dense or the
// quantized path through quantized() and return a failed array when their input has failed.
constexpr std::string_view kTarget = "vek_inference::backend::mlx";

std::unexpected<InferenceError> failed(std::string text) {
  return std::unexpected(InferenceError::inference_failed(std::move(text)));
}

// The list is closed: a name outside it, such as "F64", gives nullopt, and the caller then rejects
// the whole file instead of leaving one tensor out.
std::optional<ar::Dtype> safetensors_dtype(std::string_view s) {
  if (s == "F32") return ar::Dtype::float32;
  if (s == "F16") return ar::Dtype::float16;
  if (s == "BF16") return ar::Dtype::bfloat16;
  if (s == "U32") return ar::Dtype::uint32;
  if (s == "I32") return ar::Dtype::int32;
  if (s == "I64") return ar::Dtype::int64;
  if (s == "U8") return ar::Dtype::uint8;
  if (s == "I8") return ar::Dtype::int8;
  if (s == "U16") return ar::Dtype::uint16;
  if (s == "I16") return ar::Dtype::int16;
  if (s == "U64") return ar::Dtype::uint64;
  if (s == "BOOL") return ar::Dtype::bool_;
  return std::nullopt;
}

// Owns one mmap region through a shared_ptr that is passed along with each array, so the region is
// unmapped when the last owner lets go. The destructor also runs after a failed mmap, hence the
// test for MAP_FAILED, which is not a null pointer.
struct Mapping {
  void* data = nullptr;
  size_t size = 0;
  ~Mapping() {
    if (data && data != MAP_FAILED) munmap(data, size);
  }
};

}  // namespace

Result<WeightMap> load_safetensors_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("{}: {}", file.string(), std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // close may overwrite errno, so the fstat error is kept first.
    int e = errno;
    ::close(fd);
    return fail("{}: {}", file.string(), std::strerror(e));
  }
  auto map = std::make_shared<Mapping>();
  map->size = static_cast<size_t>(st.st_size);
  // The format starts with an 8-byte header length, and the subtraction of 8 from the size further
  // down relies on this check. It also stops an empty file, which mmap would refuse.
  if (map->size < 8) {
    ::close(fd);
    return fail("{}: file too short for a safetensors header", file.string());
  }
  // The mapping stays valid after the descriptor is closed, so the descriptor need not live as
  // long as the arrays.
  map->data = mmap(nullptr, map->size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map->data == MAP_FAILED) return fail("{}: {}", file.string(), std::strerror(errno));
  const auto* bytes = static_cast<const std::byte*>(map->data);
  uint64_t header_len = 0;
  std::memcpy(&header_len, bytes, 8);
  // Compared by subtraction because 8 + header_len could wrap around for a huge length and pass
  // the test.
  if (header_len > map->size - 8) return fail("{}: header length {} exceeds the file", file.string(), header_len);
  auto header = json::parse(std::string_view(reinterpret_cast<const char*>(bytes + 8), header_len));
  if (!header) return fail("{}: header: {}", file.string(), header.error().message);
  if (!header->is_object()) return fail("{}: header is not an object", file.string());
  // Tensor offsets count from the end of the header, not from the start of the file. With a header
  // of 120 bytes, data starts at byte 128, and a tensor with offsets [64, 96) begins at byte 192.
  const size_t data_start = 8 + header_len;
  const size_t data_size = map->size - data_start;
  WeightMap out;
  for (const auto& [name, info] : header->as_object()) {
    // This reserved key holds free-form metadata without dtype, shape or offsets, so it would fail
    // the checks below.
    if (name == "__metadata__") continue;
    const auto* dt = info.find("dtype");
    const auto* shape = info.find("shape");
    const auto* offs = info.find("data_offsets");
    if (!dt || !dt->is_string() || !shape || !shape->is_array() || !offs || !offs->is_array() ||
        offs->as_array().size() != 2 || !offs->as_array()[0].is_u64() || !offs->as_array()[1].is_u64()) {
      return fail("{}: tensor {}: malformed entry", file.string(), name);
    }
    auto dtype = safetensors_dtype(dt->as_string());
    if (!dtype) return fail("{}: tensor {}: unknown dtype {}", file.string(), name, dt->as_string());
    ar::Shape s;
    for (const auto& d : shape->as_array()) {
      if (!d.is_u64()) return fail("{}: tensor {}: malformed shape", file.string(), name);
      s.push_back(static_cast<int64_t>(d.as_u64()));
    }
    uint64_t b = offs->as_array()[0].as_u64(), e = offs->as_array()[1].as_u64();
    int64_t count = ar::shape_size(s);
    // The byte range must lie inside the data part and match shape times element size exactly. An
    // F16 tensor of shape [4, 8] needs 32 * 2 = 64 bytes, so offsets [0, 64) pass and [0, 60)
    // fail. Testing b > e first keeps e - b from wrapping.
    if (b > e || e > data_size || count < 0 ||
        static_cast<uint64_t>(count) * ar::size_of(*dtype) != e - b) {
      return fail("{}: tensor {}: data offsets [{}, {}) do not fit", file.string(), name, b, e);
    }
    out.insert_or_assign(name, Array::from_external(map, bytes + data_start + b, e - b, *dtype, std::move(s)));
  }
  return out;
}

// Recurses into subfolders and appends to the same vector, so after an error `out` may already
// hold some files. The order is whatever the directory iterator gives; the caller sorts.
InferenceResult<void> collect_safetensors_files(const fs::path& folder, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return failed(fmt::format("read dir {}: {}", folder.string(), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return failed(fmt::format("read dir entry {}: {}", folder.string(), ec.message()));
    const fs::path p = it->path();
    std::error_code dir_ec;
    if (fs::is_directory(p, dir_ec)) {
      if (auto r = collect_safetensors_files(p, out); !r) return r;
      continue;
    }
    std::string ext = p.extension().string();
    // Twelve is the dot plus the eleven letters of "safetensors", so an extension of another
    // length is dropped before the lower-casing. "model.SafeTensors" is accepted.
    if (ext.size() == 12 && ext[0] == '.') {
      std::string lower = ext.substr(1);
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower == "safetensors" && p.stem() != "") out.push_back(p);
    }
  }
  // A failing increment turns the iterator into the end iterator, which leaves the loop as if the
  // folder were done. This check tells the two apart, so a partly read folder is not taken for a
  // complete one.
  if (ec) return failed(fmt::format("read dir entry {}: {}", folder.string(), ec.message()));
  return {};
}

InferenceResult<WeightMap> load_safetensors_weights(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  const fs::path index = folder / "model.safetensors.index.json";
  // symlink_status does not follow the link, so a dangling index link still counts as present and
  // fails at the read instead of falling through to the other searches.
  if (fs::exists(fs::symlink_status(index, ec))) {
    auto text = file::read_all(index);
    if (!text) return failed(fmt::format("read index: {}", text.error().message));
    auto v = json::parse(*text);
    if (!v) return failed(fmt::format("parse index: {}", v.error().message));
    const auto* wm = v->find("weight_map");
    if (!wm || !wm->is_object()) return failed("missing weight_map");
    // Many tensors name the same shard; the set loads each file once and in name order.
    std::set<std::string> shards;
    for (const auto& [name, shard] : wm->as_object()) {
      if (shard.is_string()) shards.insert(shard.as_string());
    }
    for (const auto& s : shards) {
      // A shard name from the file must stay inside the model folder.
      if (!file::is_contained_relative(s)) return failed(fmt::format("load safetensors: shard {} is outside the model folder", s));
      files.push_back(folder / s);
    }
  } else if (fs::exists(fs::symlink_status(folder / "model.safetensors", ec))) {
    files.push_back(folder / "model.safetensors");
  } else {
    if (auto r = collect_safetensors_files(folder, files); !r) return std::unexpected(r.error());
    if (files.empty()) return failed(fmt::format("no safetensors weights found in {}", folder.string()));
    // Directory order is unspecified. Sorting makes it predictable which file wins when two of
    // them hold the same tensor name.
    std::stable_sort(files.begin(), files.end());
  }
  WeightMap map;
  for (const auto& f : files) {
    log::write(log::Level::info, kTarget, {{"path", f.string()}}, "loading safetensors file");
    auto tensors = load_safetensors_file(f);
    if (!tensors) return failed(fmt::format("load safetensors: {}", tensors.error().message));
    log::write(log::Level::info, kTarget, {{"path", f.string()}, {"tensors", std::to_string(tensors->size())}},
               "loaded safetensors file");
    // A later file replaces an array of the same name from an earlier one.
    for (auto& [name, a] : *tensors) map.insert_or_assign(name, std::move(a));
  }
  return map;
}

InferenceResult<QLinear> QLinear::load(const WeightMap& map, const std::string& prefix,
                                       const std::optional<QuantConfig>& quant) {
  auto w = map.find(prefix + ".weight");
  if (w == map.end()) return failed(fmt::format("missing {}.weight", prefix));
  QLinear l;
  l.weight = w->second;
  if (auto b = map.find(prefix + ".bias"); b != map.end()) l.bias = b->second;
  auto s = map.find(prefix + ".scales");
  auto z = map.find(prefix + ".biases");
  // Scales and biases are set together or not at all, so quantized(), which looks only at scales,
  // is enough for the forward code to dereference both. Otherwise group_size and bits stay 0.
  if (quant && s != map.end() && z != map.end()) {
    l.scales = s->second;
    l.biases = z->second;
    l.group_size = quant->group_size;
    l.bits = quant->bits;
  }
  return l;
}

// Names come without the layer's prefix, and optional arrays that are not set are left out.
std::vector<std::pair<std::string, Array>> QLinear::parameters() const {
  std::vector<std::pair<std::string, Array>> out{{"weight", weight}};
  if (bias) out.emplace_back("bias", *bias);
  if (scales) out.emplace_back("scales", *scales);
  if (biases) out.emplace_back("biases", *biases);
  return out;
}

InferenceResult<QEmbedding> QEmbedding::load(const WeightMap& map, const std::string& prefix,
                                             const std::optional<QuantConfig>& quant) {
  auto w = map.find(prefix + ".weight");
  if (w == map.end()) return failed(fmt::format("missing {}.weight", prefix));
  QEmbedding e;
  e.weight = w->second;
  auto s = map.find(prefix + ".scales");
  auto z = map.find(prefix + ".biases");
  if (quant && s != map.end() && z != map.end()) {
    e.scales = s->second;
    e.biases = z->second;
    e.group_size = quant->group_size;
    e.bits = quant->bits;
  }
  return e;
}

Array qlinear_forward(const QLinear& layer, const Array& x) {
  auto product = [&](const Array& x2) {
    // The dense weight is stored [out, in], so it is transposed to [in, out] for the product. The
    // quantized call takes the packed weight as stored and asks for the transpose through its
    // `true` argument.
    Array y = layer.quantized()
                  ? ar::quantized_matmul(x2, layer.weight, *layer.scales, *layer.biases, true, layer.group_size, layer.bits)
                  : ar::matmul(x2, ar::transpose(layer.weight));
    return layer.bias ? ar::add(y, *layer.bias) : y;
  };
  if (!x.ok()) return x;
  if (x.ndim() <= 2) return product(x);
  // Leading axes are folded into one for the product and restored afterwards: x of [2, 5, 8]
  // becomes [10, 8], the product is [10, out], and the result is [2, 5, out].
  ar::Shape lead(x.shape().begin(), x.shape().end() - 1);
  Array y = product(ar::reshape(x, {-1, x.shape().back()}));
  if (!y.ok()) return y;
  lead.push_back(y.shape().back());
  return ar::reshape(y, lead);
}

Array embedding_forward(const QEmbedding& table, const Array& ids) {
  if (!ids.ok()) return ids;
  // Ids come from outside: check them here, so none can select a row outside the table (a
  // negative id would otherwise count from the end).
  auto host = ar::astype(ids, ar::Dtype::int64).to_vector<int64_t>();
  if (!host) return Array::failed(host.error());
  const int64_t rows = table.rows();
  for (int64_t id : *host) {
    if (id < 0 || id >= rows) {
      return Array::failed(Error(fmt::format("[embedding] token id {} is outside the embedding table of {} rows",
                                             static_cast<uint32_t>(id), rows),
                                 ErrorKind::value));
    }
  }
  if (!table.quantized()) return ar::take(table.weight, ids, 0);
  // Only the selected rows are expanded, not the whole table. Ids of [2, 3] are flattened to 6,
  // the three takes pick matching rows, dequantize gives [6, hidden], and the last reshape returns
  // [2, 3, hidden].
  Array flat = ar::reshape(ids, {-1});
  Array rows_w = ar::take(table.weight, flat, 0);
  Array rows_s = ar::take(*table.scales, flat, 0);
  Array rows_b = ar::take(*table.biases, flat, 0);
  Array deq = ar::dequantize(rows_w, rows_s, rows_b, table.group_size, table.bits);
  if (!deq.ok()) return deq;
  ar::Shape shape = ids.shape();
  shape.push_back(deq.shape().back());
  return ar::reshape(deq, shape);
}

Array expert_qmatmul(const SwitchLinear& stack, const Array& x, int64_t expert) {
  // The slice [expert, expert + 1) keeps axis 0 with length 1; squeeze removes it, leaving that
  // expert's two-dimensional matrix.
  auto cut = [&](const Array& a) { return ar::squeeze(ar::slice_axis(a, 0, expert, expert + 1), 0); };
  return ar::quantized_matmul(x, cut(stack.weight), cut(stack.scales), cut(stack.biases), true, stack.group_size,
                              stack.bits);
}

}  // namespace vek::backend
