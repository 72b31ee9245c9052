// vp_e2e: the end-to-end cost of one work item, against the bare floor.
//
//   vp_e2e suite [--reps N] [--tiny]   runs everything below interleaved and
//                                      prints one table (what scripts/bench runs)
//   vp_e2e serve --mode M --port-file F [--big-bytes B] [--cancels K] [--cancel-gap-ms G]
//                [--limit L] [--flood-items F]
//   vp_e2e runner --port P --mode M [--items N] [--warmup W] [--threads T] [--limit L] [--model-ms D]
//   (the floor is vp_e2e_floor, with the same flags)
//
// `serve` is a load server written from our protos: it hands out an item of
// its mode on every work call (unary; generate, whose text has 8 words; a 4-in
// 4-out stream; one big unary input; a flood: one bidirectional item whose F
// requests of B bytes are all sent at once), reads the call to its half-close
// and counts the outputs that came back. With --limit it hands out L items,
// then holds every later work call open without an item (an idle API).
// vp_e2e_floor runs the same protocol shape on gRPC's synchronous API with no
// library at all; `runner` is the echo runner of examples/echo_runner.h. The
// clients time themselves (wall and process CPU between the end of the
// warm-up and the last item) and print key=value lines; the server runs in
// its own process so that its CPU is not counted.
//
// Two runner modes measure what is not a loop: `wakeups` (unary) counts the
// process's context switches over 5 s from 3 s after the last of L items,
// from /proc/self/task/*/status; `flood` reports the peak RSS of the flood
// with a model that takes D ms per request (by hand, not in the suite:
//   vp_e2e flood --model-ms 20 [--flood-items 6000] [--big-bytes 131072]).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "e2e_common.h"
#include "echo_runner.h"
#include "vandelor/api/service.grpc.pb.h"
#include "vandelor_protocol/vandelor_protocol.h"

// POSIX leaves this declaration to the program. Spawn passes it on, so children inherit the
// settings made with setenv.
extern char** environ;

namespace e2e {
namespace {

// ---- the load server ---------------------------------------------------------

std::atomic<bool> g_stop{false};

class LoadService final : public api::V2::Service {
 public:
  LoadService(std::string mode, long big_bytes, long cancels, long cancel_gap_ms, long limit, long flood_items)
      : mode_(std::move(mode)),
        big_bytes_(big_bytes),
        cancels_(cancels),
        cancel_gap_ms_(cancel_gap_ms),
        limit_(limit),
        flood_items_(flood_items) {}

  grpc::Status ProcessRunnerItems(grpc::ServerContext* context,
                                  grpc::ServerReaderWriter<Response, Request>* stream) override {
    Request start;
    if (!stream->Read(&start)) return grpc::Status::OK;
    if (start.runner_id().rfind("control-", 0) == 0) return Control(context, stream);
    if (mode_ == "idle" || mode_ == "cancel") return Hold(context);
    const long n = ++handed_out_;
    if (limit_ > 0 && n > limit_) return Hold(context);
    const std::string id = "item-" + std::to_string(n);
    if (mode_ == "flood") {
      // The outputs are read while the requests go out, as an API does: the
      // runner's memory is then what it holds of the requests.
      std::thread reader([&] {
        Request message;
        while (stream->Read(&message)) outputs_ += message.runner_item_outputs_size();
      });
      const std::string text(static_cast<size_t>(big_bytes_), 'x');
      for (long i = 0; i < flood_items_; ++i) {
        if (!stream->Write(Item(id, api::STREAMING_STREAMING, text))) break;
      }
      Response end;
      end.mutable_status()->set_code(api::status::RUNNER_STREAM_END);
      stream->Write(end);
      reader.join();
      return grpc::Status::OK;
    } else if (mode_ == "stream") {
      for (int i = 0; i < kStreamItems; ++i) {
        if (!stream->Write(Item(id, api::STREAMING_STREAMING, "part" + std::to_string(i)))) break;
      }
      Response end;
      end.mutable_status()->set_code(api::status::RUNNER_STREAM_END);
      stream->Write(end);
    } else if (mode_ == "generate") {
      stream->Write(Item(id, api::UNARY_STREAMING, Words(kGenerateWords)));
    } else if (mode_ == "big") {
      stream->Write(Item(id, api::UNARY_UNARY, std::string(static_cast<size_t>(big_bytes_), 'x')));
    } else {
      stream->Write(Item(id, api::UNARY_UNARY, "hello"));
    }
    Request message;
    while (stream->Read(&message)) outputs_ += message.runner_item_outputs_size();
    return grpc::Status::OK;
  }

  long handed_out() const { return handed_out_; }
  long outputs() const { return outputs_; }

 private:
  static Response Item(const std::string& id, api::RunnerMethodType method, std::string text) {
    Response response;
    response.mutable_status()->set_code(api::status::SUCCESS);
    response.mutable_status()->set_req_id("load-" + id);
    api::RunnerItem* item = response.add_runner_items();
    item->set_id(id);
    item->mutable_processing_info()->set_runner_method_type(method);
    item->mutable_processing_info()->mutable_status()->set_code(api::status::SUCCESS);
    auto* input = item->mutable_post_model_outputs_request()->add_inputs();
    input->set_id(id + "-input");
    input->mutable_data()->mutable_text()->set_raw(std::move(text));
    return response;
  }

  // Polls every 20 ms for either the client's cancellation or g_stop; without the second test,
  // open calls would hold up the shutdown.
  static grpc::Status Hold(grpc::ServerContext* context) {
    while (!context->IsCancelled() && !g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return grpc::Status::OK;
  }

  // The control call: in cancel mode a series of cancellations whose item ids
  // carry the monotonic time at which each was sent.
  grpc::Status Control(grpc::ServerContext* context, grpc::ServerReaderWriter<Response, Request>* stream) {
    if (mode_ == "cancel") {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      for (long i = 0; i < cancels_ && !context->IsCancelled() && !g_stop; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(cancel_gap_ms_));
        Response response;
        response.mutable_status()->set_code(api::status::SUCCESS);
        api::RunnerItem* item = response.add_runner_items();
        item->set_id(fmt::format("cancel-{}-{}", i, MonotonicNs()));
        item->mutable_processing_info()->mutable_status()->set_code(api::status::RUNNER_ITEM_CANCELLED);
        if (!stream->Write(response)) break;
      }
    }
    return Hold(context);
  }

  const std::string mode_;
  const long big_bytes_;
  const long cancels_;
  const long cancel_gap_ms_;
  const long limit_;
  const long flood_items_;
  std::atomic<long> handed_out_{0};
  std::atomic<long> outputs_{0};
};

int Serve(const Args& args) {
  LoadService service(ArgStr(args, "mode", "unary"), ArgInt(args, "big-bytes", 64L << 20), ArgInt(args, "cancels", 0),
                      ArgInt(args, "cancel-gap-ms", 10), ArgInt(args, "limit", 0), ArgInt(args, "flood-items", 6000));
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::cerr << "vp_e2e serve: cannot listen\n";
    return 1;
  }
  const std::string port_file = ArgStr(args, "port-file");
  {
    std::ofstream out(port_file + ".tmp");
    out << port << "\n";
  }
  std::rename((port_file + ".tmp").c_str(), port_file.c_str());
  signal(SIGTERM, [](int) { g_stop = true; });
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  std::cerr << "vp_e2e serve: handed out " << service.handed_out() << " items, got " << service.outputs()
            << " outputs back\n";
  return 0;
}

// ---- the echo runner ---------------------------------------------------------

// Counts each finished item for the window.
class CountingRunner : public echo::EchoRunner {
 public:
  CountingRunner(vandelor_protocol::BaseRunnerOptions options, Window& window,
                 std::chrono::milliseconds model_pause = std::chrono::milliseconds(0))
      : EchoRunner(std::move(options), std::chrono::milliseconds(0)), window_(window), model_pause_(model_pause) {}

  api::RunnerItemOutput runner_item_predict(const api::RunnerItem& request) override {
    api::RunnerItemOutput out = EchoRunner::runner_item_predict(request);
    window_.Tick();
    return out;
  }
  vandelor_protocol::base::Generator<api::RunnerItemOutput> runner_item_generate(api::RunnerItem request) override {
    // The generator is wrapped, not drained, so outputs still flow one by one and the tick comes
    // after the last.
    return Counted(EchoRunner::runner_item_generate(std::move(request)));
  }
  vandelor_protocol::base::Generator<api::RunnerItemOutput> runner_item_stream(
      vandelor_protocol::base::Generator<api::RunnerItem> request_iterator) override {
    // The echo stream calls runner_item_predict per item; count the stream once.
    return Counted(PredictEach(std::move(request_iterator)));
  }

 private:
  vandelor_protocol::base::Generator<api::RunnerItemOutput> PredictEach(
      vandelor_protocol::base::Generator<api::RunnerItem> items) {
    while (std::optional<api::RunnerItem> item = items.next()) {
      if (model_pause_.count() > 0) std::this_thread::sleep_for(model_pause_);
      co_yield EchoRunner::runner_item_predict(*item);
    }
  }
  vandelor_protocol::base::Generator<api::RunnerItemOutput> Counted(
      vandelor_protocol::base::Generator<api::RunnerItemOutput> outputs) {
    while (std::optional<api::RunnerItemOutput> out = outputs.next()) co_yield std::move(*out);
    window_.Tick();
  }

  Window& window_;
  const std::chrono::milliseconds model_pause_;
};

// Context switches so far of this process's threads: all of them, those that
// are not gRPC's own (its timer manager and executors, which keep their own
// timers), and the call backstop's.
struct Switches {
  long all = 0;
  long ours = 0;
  long backstop = 0;
};
Switches CountSwitches() {
  Switches counted;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream status(task.path() / "status");
    long switches = 0;
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        switches += std::atol(line.c_str() + line.find(':') + 1);
      }
    }
    counted.all += switches;
    const bool grpc_own = name.rfind("grpc", 0) == 0 || name.rfind("default-executo", 0) == 0 ||
                          name.rfind("resolver-execu", 0) == 0 || name.rfind("event_engine", 0) == 0 ||
                          name.rfind("timer_manager", 0) == 0;
    if (!grpc_own) counted.ours += switches;
    if (name == "call-backstop") counted.backstop += switches;
  }
  return counted;
}

int Runner(const Args& args) {
  const std::string mode = ArgStr(args, "mode", "unary");
  setenv("VANDELOR_PAT", "bench-pat", 1);
  setenv("VANDELOR_USER_ID", "bench-user", 1);
  vandelor_protocol::BaseRunnerOptions options{
      .runner_id = "bench-runner",
      .nodepool_id = "bench-nodepool",
      .compute_cluster_id = "bench-cluster",
      .base_url = "http://127.0.0.1:" + std::to_string(ArgInt(args, "port", 0)),
      .num_parallel_polls = static_cast<int>(ArgInt(args, "threads", 1)),
  };
  const long limit = ArgInt(args, "limit", 0);
  const long items = mode == "wakeups" ? limit : mode == "flood" ? 1 : ArgInt(args, "items", 1000);
  const long cancels = ArgInt(args, "cancels", 0);
  Window window(mode == "wakeups" || mode == "flood" ? 0 : ArgInt(args, "warmup", 0), items);

  std::mutex latency_mu;
  std::condition_variable latency_cv;
  std::vector<double> latencies_ms;
  if (mode == "cancel") {
    vandelor_protocol::register_item_abort_callback([&](const std::string& item_id) {
      const int64_t sent = std::atoll(item_id.substr(item_id.rfind('-') + 1).c_str());
      std::lock_guard<std::mutex> lock(latency_mu);
      latencies_ms.push_back(static_cast<double>(MonotonicNs() - sent) / 1e6);
      latency_cv.notify_all();
    });
  }
  // never destroyed: the process _exits
  auto* runner = new CountingRunner(std::move(options), window, std::chrono::milliseconds(ArgInt(args, "model-ms", 0)));
  std::thread([runner] { runner->start(); }).detach();

  if (mode == "idle") {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("idle_rss_kib=%ld\n", StatusKiB("VmRSS"));
  } else if (mode == "wakeups") {
    window.Wait();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const Switches before = CountSwitches();
    constexpr double kSeconds = 5;
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    const Switches after = CountSwitches();
    // This thread's own wake-up is not the runner's.
    std::printf("wakeups_per_s=%.1f\nwakeups_ours_per_s=%.1f\nwakeups_backstop_per_s=%.1f\n",
                static_cast<double>(after.all - before.all - 1) / kSeconds,
                static_cast<double>(after.ours - before.ours - 1) / kSeconds,
                static_cast<double>(after.backstop - before.backstop) / kSeconds);
  } else if (mode == "flood") {
    const auto start = std::chrono::steady_clock::now();
    window.Wait();
    std::printf("hwm_kib=%ld\nseconds=%.1f\n", StatusKiB("VmHWM"),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  } else if (mode == "cancel") {
    std::unique_lock<std::mutex> lock(latency_mu);
    latency_cv.wait(lock, [&] { return static_cast<long>(latencies_ms.size()) >= cancels; });
    std::sort(latencies_ms.begin(), latencies_ms.end());
    auto at = [&](double q) {
      return latencies_ms[std::min(latencies_ms.size() - 1, static_cast<size_t>(q * latencies_ms.size()))];
    };
    std::printf("cancel_p50_ms=%.3f\ncancel_p99_ms=%.3f\n", at(0.50), at(0.99));
  } else {
    window.Wait();
    window.Print(items, OutputsPerItem(mode));
  }
  std::fflush(stdout);
  _exit(0);
}

// ---- the suite -----------------------------------------------------------------

std::string SelfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }
// The floor program is expected in the same directory as this one.
std::string FloorPath() { return (std::filesystem::path(SelfPath()).parent_path() / "vp_e2e_floor").string(); }

// Starts argv[0], which must be a path since PATH is not searched, and returns its pid or -1. The
// pointers in `raw` borrow from argv, which outlives the call. A negative stdout_fd leaves
// standard output shared with the parent.
pid_t Spawn(const std::vector<std::string>& argv, int stdout_fd) {
  std::vector<char*> raw;
  for (const std::string& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  // The runner's own log lines are not part of the report.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

using Result = std::map<std::string, double>;

// Starts a load server in `mode`, runs one client against it and returns what
// the client printed.
Result RunOne(const std::string& kind, const std::string& mode, long threads, long items, long warmup,
              const Args& extra) {
  const std::string self = SelfPath();
  const std::string dir = std::filesystem::temp_directory_path() / fmt::format("vp_e2e.{}", getpid());
  std::filesystem::create_directories(dir);
  const std::string port_file = dir + "/port";
  // The directory is named after this process and so is the same for each run; an old file here
  // would give the client the port of a dead server.
  std::filesystem::remove(port_file);
  std::vector<std::string> server_argv = {self, "serve", "--mode", mode, "--port-file", port_file};
  // Server and client both get the extra flags. For "cancels" this matters: the server sends that
  // many and the runner waits for that many.
  for (const auto& [key, value] : extra) {
    server_argv.push_back("--" + key);
    server_argv.push_back(value);
  }
  const pid_t server = Spawn(server_argv, -1);
  if (server < 0) throw std::runtime_error("cannot start the load server");
  std::string port;
  // Up to 500 tries 10 ms apart, so about five seconds for the server to start listening.
  for (int i = 0; i < 500 && port.empty(); ++i) {
    std::ifstream in(port_file);
    if (!(in >> port)) {
      port.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> client_argv = {"--port",  port, "--mode", mode, "--threads", std::to_string(threads),
                                          "--items", std::to_string(items), "--warmup", std::to_string(warmup)};
  if (kind == "floor") {
    client_argv.insert(client_argv.begin(), FloorPath());
  } else {
    client_argv.insert(client_argv.begin(), {self, kind});
  }
  for (const auto& [key, value] : extra) {
    client_argv.push_back("--" + key);
    client_argv.push_back(value);
  }
  const pid_t client = Spawn(client_argv, pipe_fds[1]);
  // The parent must drop its copy of the write end, or the read below would not see end of file
  // after the client exits.
  close(pipe_fds[1]);
  std::string output;
  char buffer[4096];
  for (;;) {
    // The pipe is emptied before waitpid; the other way round, a client with a full pipe would
    // block while the parent waits for it.
    const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  if (client > 0) waitpid(client, &status, 0);
  // The server is stopped and reaped, and the directory removed, before the client's status is
  // judged, so a failed client leaves neither behind.
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  if (client < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(fmt::format("{} {} failed", kind, mode));
  }
  Result result;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    // A line "idle_rss_kib=5120" becomes the entry idle_rss_kib with 5120.0; lines without "=" are
    // skipped.
    if (eq != std::string::npos) result[line.substr(0, eq)] = std::atof(line.c_str() + eq + 1);
  }
  return result;
}

// Takes a copy because it sorts. {3, 1, 2} gives 2, {4, 1, 3, 2} gives 2.5, and no values give 0.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Loop {
  std::string label;
  std::string mode;
  long threads;
  long items;
};

int Suite(const Args& args) {
  const bool tiny = args.count("tiny") > 0;
  const long reps = tiny ? 1 : std::max(3L, ArgInt(args, "reps", 3));
  const long warmup = tiny ? 5 : 300;
  const std::vector<Loop> loops = {
      {"unary, 1 worker", "unary", 1, tiny ? 20 : 3000},
      {"unary, 4 workers", "unary", 4, tiny ? 20 : 8000},
      {"generate (8 outputs), 1 worker", "generate", 1, tiny ? 10 : 1500},
      {"stream (4 in / 4 out), 1 worker", "stream", 1, tiny ? 10 : 1500},
  };
  const std::vector<std::string> keys = {"us_per_item", "cpu_us_per_item", "items_per_s", "outputs_per_s"};
  // samples[loop][kind][key]
  std::vector<std::map<std::string, std::map<std::string, std::vector<double>>>> samples(loops.size());
  for (long rep = 0; rep < reps; ++rep) {
    for (size_t i = 0; i < loops.size(); ++i) {
      for (const std::string kind : {"floor", "runner"}) {
        Result r = RunOne(kind, loops[i].mode, loops[i].threads, loops[i].items, warmup, {});
        for (const std::string& key : keys) samples[i][kind][key].push_back(r[key]);
      }
    }
    std::cerr << "vp_e2e: repetition " << rep + 1 << " of " << reps << " done\n";
  }

  std::printf("| loop | µs/item | × floor | CPU µs/item | × floor | items/s | × floor | outputs/s | × floor |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (size_t i = 0; i < loops.size(); ++i) {
    std::map<std::string, std::map<std::string, double>> med;
    for (const std::string kind : {"floor", "runner"}) {
      for (const std::string& key : keys) med[kind][key] = Median(samples[i][kind][key]);
    }
    for (const std::string kind : {"floor", "runner"}) {
      std::printf("| %s: %s |", kind == std::string("floor") ? "floor" : "runner", loops[i].label.c_str());
      for (const std::string& key : keys) {
        const double f = med["floor"][key];
        std::printf(" %.1f | %.2f |", med[kind][key], f > 0 ? med[kind][key] / f : 0.0);
      }
      std::printf("\n");
    }
  }

  // Memory and cancellation, once each.
  const Result floor_idle = RunOne("floor", "idle", 4, 0, 0, {});
  const Result runner_idle = RunOne("runner", "idle", 4, 0, 0, {});
  const long growth_items = tiny ? 200 : 100000;
  const Result growth = RunOne("runner", "unary", 4, growth_items, tiny ? 20 : 5000, {});
  const Args big = {{"big-bytes", std::to_string(tiny ? (1L << 20) : (64L << 20))}};
  const Result floor_big = RunOne("floor", "big", 1, 1, 0, big);
  const Result runner_big = RunOne("runner", "big", 1, 1, 0, big);
  const long cancels = tiny ? 5 : 200;
  const Result cancel = RunOne("runner", "cancel", 1, 0, 0, {{"cancels", std::to_string(cancels)}});
  // More than a second apart: no item in hand, and no message just before.
  const long quiet_cancels = tiny ? 2 : 30;
  const Result quiet_cancel = RunOne("runner", "cancel", 1, 0, 0,
                                     {{"cancels", std::to_string(quiet_cancels)}, {"cancel-gap-ms", "1100"}});
  const Result wakeups = RunOne("runner", "wakeups", 4, 0, 0, {{"limit", "100"}});

  auto mib = [](double kib) { return kib / 1024.0; };
  std::printf("\n| measure | floor | runner | × floor |\n|---|---|---|---|\n");
  std::printf("| idle RSS, 4 workers (MiB) | %.1f | %.1f | %.2f |\n", mib(floor_idle.at("idle_rss_kib")),
              mib(runner_idle.at("idle_rss_kib")), runner_idle.at("idle_rss_kib") / floor_idle.at("idle_rss_kib"));
  std::printf("| peak RSS, one %s input (MiB) | %.1f | %.1f | %.2f |\n", tiny ? "1 MiB" : "64 MiB",
              mib(floor_big.at("hwm_kib")), mib(runner_big.at("hwm_kib")),
              runner_big.at("hwm_kib") / floor_big.at("hwm_kib"));
  std::printf("| RSS growth over %ld items, 4 workers (KiB) | | %.0f | |\n", growth_items,
              growth.at("rss_end_kib") - growth.at("rss_start_kib"));
  std::printf("| cancel → abort callback p50 / p99 (ms, %ld cancels) | | %.3f / %.3f | |\n", cancels,
              cancel.at("cancel_p50_ms"), cancel.at("cancel_p99_ms"));
  std::printf("| cancel → abort callback after a quiet spell p50 / p99 (ms, %ld cancels 1.1 s apart) | | %.3f / %.3f | |\n",
              quiet_cancels, quiet_cancel.at("cancel_p50_ms"), quiet_cancel.at("cancel_p99_ms"));
  std::printf("| idle wake-ups/s, 4 workers, from 3 s after 100 items: process / without gRPC's own threads / "
              "call-backstop | | %.1f / %.1f / %.1f | |\n",
              wakeups.at("wakeups_per_s"), wakeups.at("wakeups_ours_per_s"), wakeups.at("wakeups_backstop_per_s"));
  std::fflush(stdout);
  return 0;
}

// One flood by hand: the peak RSS of the runner while the API pushes every
// request of one bidirectional item at once.
int Flood(const Args& args) {
  const Args extra = {{"big-bytes", std::to_string(ArgInt(args, "big-bytes", 128 * 1024))},
                      {"flood-items", std::to_string(ArgInt(args, "flood-items", 6000))},
                      {"model-ms", std::to_string(ArgInt(args, "model-ms", 20))}};
  const Result flood = RunOne("runner", "flood", 1, 1, 0, extra);
  std::printf("flood of %s x %s bytes, model %s ms per request: peak RSS %.1f MiB, %.1f s\n",
              extra.at("flood-items").c_str(), extra.at("big-bytes").c_str(), extra.at("model-ms").c_str(),
              flood.at("hwm_kib") / 1024.0, flood.at("seconds"));
  return 0;
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  setenv("LOG_LEVEL", "ERROR", /*overwrite=*/0);
  const std::string command = argc > 1 ? argv[1] : "";
  const e2e::Args args = e2e::ParseArgs(argc, argv, 2);
  try {
    if (command == "serve") return e2e::Serve(args);
    if (command == "runner") return e2e::Runner(args);
    if (command == "suite") return e2e::Suite(args);
    if (command == "flood") return e2e::Flood(args);
  } catch (const std::exception& e) {
    std::cerr << "vp_e2e: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: vp_e2e suite [--reps N] [--tiny] | flood | serve | floor | runner (see the source)\n";
  return 2;
}
