// An output file in the ways a run can end while it is written: killed by a
// signal before the rename (the earlier file stays, no temporary file is
// left), and written into a FIFO in place. The refusals and the cut outputs
// of the whole program are in the hardening tests.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "output_file.hpp"

namespace {

namespace fs = std::filesystem;

// A fresh folder, removed at the end.
struct Folder {
  fs::path path;
  explicit Folder(const std::string& label)
      : path(fs::temp_directory_path() /
             ("skewreg_output_" + std::to_string(getpid()) + "_" + label)) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
    return out;
  }
};

std::string contents(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(OutputFile, ASignalBeforeTheRenameLeavesTheEarlierFile) {
  for (const int signal : {SIGINT, SIGTERM}) {
    Folder dir("signal_" + std::to_string(signal));
    const fs::path out = dir.path / "out.csv";
    std::ofstream(out) << "earlier\n";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::signal(signal, SIG_DFL);
      batch::OutputFile f(out.string(), "residual");
      if (f.open() || !f.write("line,fitted\n1,2\n")) _exit(2);
      raise(signal);
      _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_EQ(contents(out), "earlier\n");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"out.csv"});
  }
}

TEST(OutputFile, AFifoIsWrittenInPlace) {
  Folder dir("fifo");
  const fs::path fifo = dir.path / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  std::thread reader([&] {
    std::ifstream f(fifo, std::ios::binary);
    got.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  });
  const skewreg::Problem p = batch::write_output(fifo.string(), "plot", "<svg/>\n");
  reader.join();
  EXPECT_FALSE(p) << p.message;
  EXPECT_EQ(got, "<svg/>\n");
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(dir.names(), std::vector<std::string>{"pipe"});
}

}  // namespace
