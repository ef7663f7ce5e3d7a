// Times quelm-design on wide layouts: a form of N labels side by side,
// listed (`components`) and edited (`set` on the last label, which reads,
// writes and merges the whole text). The time per component stays the same
// from the smallest size to the largest when the work grows in proportion
// to the layout; the floor is reading the layout's bytes and counting its
// lines. Each figure is the median of several runs.
//
//   bench_design_tool [largest] [runs]
//
// Defaults: 200,000 labels (and a tenth and a hundredth of that), 5 runs.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <quelm/platform/vcl/Shell.h>
#include "bench/BenchClock.h"
#include "tools/design/DesignTool.h"

using namespace quelm;

namespace {

using bench::MedianMs;

std::string WideLayout(long labels) {
  std::string text = "object F: TWideForm\n";
  for (long i = 0; i < labels; ++i) text += "  object lb" + std::to_string(i) + ": TIWLabel\n    Top = 8\n  end\n";
  return text + "end\n";
}

}  // namespace

int main(int argc, char** argv) {
  const long largest = argc > 1 ? std::stol(argv[1]) : 200000;
  const int runs = argc > 2 ? std::stoi(argv[2]) : 5;
  const std::string path =
      (std::filesystem::temp_directory_path() / ("bench_design_" + std::to_string(getpid()) + ".layout")).string();
  TRecordingLauncher launcher;
  std::istringstream in;
  auto tool = [&](const std::vector<std::string>& args) {
    std::ostringstream out, err;
    if (RunDesignTool(args, {in, out, err, launcher}) != 0) {
      std::fprintf(stderr, "quelm-design failed: %s\n", err.str().c_str());
      std::exit(1);
    }
  };
  std::printf("%10s  %22s  %22s  %22s\n", "labels", "components (per label)", "set (per label)",
              "floor: read (per label)");
  for (const long labels : {largest / 100, largest / 10, largest}) {
    const std::string text = WideLayout(labels);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    const double list = MedianMs(runs, [&] { tool({"components", path}); });
    const std::string last = "lb" + std::to_string(labels - 1);
    int top = 8;
    const double set = MedianMs(runs, [&] { tool({"set", path, last, "Top", std::to_string(++top)}); });
    const double floor = MedianMs(runs, [&] {
      std::ifstream f(path, std::ios::binary);
      std::ostringstream s;
      s << f.rdbuf();
      const std::string bytes = s.str();
      if (std::count(bytes.begin(), bytes.end(), '\n') < labels) std::exit(1);
    });
    auto per = [&](double ms) { return ms * 1000.0 / static_cast<double>(labels); };
    std::printf("%10ld  %10.1f ms (%5.2f us)  %10.1f ms (%5.2f us)  %10.1f ms (%5.3f us)\n", labels, list, per(list),
                set, per(set), floor, per(floor));
  }
  std::filesystem::remove(path);
  return 0;
}
