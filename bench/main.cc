// vp_bench: the library's speed and memory goals, measured.
#include <cstdlib>

#include <benchmark/benchmark.h>

int main(int argc, char** argv) {
  // The output guard logs a warning and an info line per cut; keep them out of
  // the report unless the caller asked for a level.
  setenv("LOG_LEVEL", "ERROR", /*overwrite=*/0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
