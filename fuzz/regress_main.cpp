// Runs a fuzz target over files as a plain program, without libFuzzer: every
// regular file of every directory given (sorted by name) goes through
// LLVMFuzzerTestOneInput once. A crash, a sanitizer report or a broken
// invariant ends the program abnormally; no file at all is an error too, so a
// wrong corpus path cannot pass unnoticed.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    std::fprintf(stderr, "cannot open corpus directory %s\n", dir.c_str());
    return out;
  }
  while (struct dirent* e = readdir(d)) {
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(path);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Read every input first: a target may change the working directory.
  std::vector<std::pair<std::string, std::string>> inputs;
  for (int i = 1; i < argc; ++i) {
    for (const std::string& path : filesIn(argv[i])) {
      std::ifstream in(path, std::ios::binary);
      inputs.emplace_back(path, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs found\n");
    return 2;
  }
  for (const auto& input : inputs) {
    std::fprintf(stderr, "running %s (%zu bytes)\n", input.first.c_str(), input.second.size());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.second.data()), input.second.size());
  }
  std::fprintf(stderr, "%zu inputs ran\n", inputs.size());
  return 0;
}
