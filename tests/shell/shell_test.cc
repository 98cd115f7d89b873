// Drives the built `talvo` program.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string run(const std::string& args, int* status) {
  std::string cmd = std::string(TALVO_BINARY) + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

TEST(Shell, PrintsNameAndVersion) {
  int status = -1;
  EXPECT_EQ(run("--version", &status), "talvo 0.45.1\n");
  EXPECT_EQ(status, 0);
}

}  // namespace
