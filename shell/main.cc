// The talvo console program. For now it only reports its name and version.
#include <fmt/format.h>

#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
      fmt::print("talvo {}\n", TALVO_VERSION);
      return 0;
    }
  }
  fmt::print("talvo {}\n", TALVO_VERSION);
  return 0;
}
