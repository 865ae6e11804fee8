// A main for the fuzz targets in the ordinary builds: it runs every file of the folders it is
// given once through LLVMFuzzerTestOneInput, as libFuzzer does with -runs=0, so that CTest
// replays the seed corpora under the sanitizers of the build. Each input is copied into a heap
// block of exactly its size, so that a read past its end is caught as it is under libFuzzer.
// Exit status 1 when a folder cannot be read or holds no input, or the target answers non-zero.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::filesystem::path> inputsIn(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  if (ec) std::fprintf(stderr, "%s: %s\n", dir.c_str(), ec.message().c_str());
  // One order on every machine, so that a failure names the same input first.
  std::sort(files.begin(), files.end());
  return files;
}

bool replay(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "%s: cannot be read\n", file.c_str());
    return false;
  }
  const auto data = std::make_unique<std::uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), data.get());
  std::fprintf(stderr, "replaying %s (%zu bytes)\n", file.c_str(), bytes.size());
  if (LLVMFuzzerTestOneInput(data.get(), bytes.size()) != 0) {
    std::fprintf(stderr, "%s: the target answered non-zero\n", file.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR...\n", argv[0]);
    return 2;
  }
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    const std::vector<std::filesystem::path> files = inputsIn(argv[i]);
    if (files.empty()) {
      std::fprintf(stderr, "%s: no input to replay\n", argv[i]);
      ok = false;
    }
    for (const auto& file : files) ok = replay(file) && ok;
    std::printf("%s: %zu inputs replayed\n", argv[i], files.size());
  }
  return ok ? 0 : 1;
}
