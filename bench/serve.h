// main() for a benchmark program that a comparison script drives: with
// --serve it reads one benchmark filter a line from stdin and answers each
// with one JSON line per run ({"name": ..., "ns": ...}) and then "done", so
// the script can alternate this program with another side many times
// without making the fixtures again. Without --serve it is
// BENCHMARK_MAIN().
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace bench_serve {

// Benchmark names and error texts as JSON strings.
inline std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
  }
  return out + '"';
}

class LineReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      std::string name = quoted(r.benchmark_name());
      if (r.error_occurred) {
        std::printf("{\"name\":%s,\"error\":%s}\n", name.c_str(), quoted(r.error_message).c_str());
      } else {
        double ns = r.iterations ? r.real_accumulated_time * 1e9 / double(r.iterations) : 0;
        std::printf("{\"name\":%s,\"ns\":%.1f}\n", name.c_str(), ns);
      }
    }
    std::fflush(stdout);
  }
};

inline int main(int argc, char** argv) {
  bool serve = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--serve") == 0)
      serve = true;
    else
      args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  if (!serve) {
    benchmark::RunSpecifiedBenchmarks();
  } else {
    LineReporter reporter;
    std::string filter;
    while (std::getline(std::cin, filter)) {
      benchmark::RunSpecifiedBenchmarks(&reporter, filter);
      std::printf("done\n");
      std::fflush(stdout);
    }
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench_serve
