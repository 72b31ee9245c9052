// vp_e2e_floor: the floor of the end-to-end benchmark. The protocol shape of a
// work call on gRPC's synchronous API, with no library at all (it links only
// the generated API code), so its memory figures are the bare ones too.
//
//   vp_e2e_floor --port P --mode unary|generate|stream|big|idle [--items N]
//                [--warmup W] [--threads T]
#include <unistd.h>

#include <sstream>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "e2e_common.h"
#include "vandelor/api/service.grpc.pb.h"

namespace e2e {
namespace {

Request FloorResult(const std::string& item_id, const std::string& text) {
  Request message;
  message.set_runner_id("floor");
  message.set_runner_item_id(item_id);
  message.mutable_status()->set_code(api::status::SUCCESS);
  message.mutable_status()->set_description("Success");
  auto* response = message.add_runner_item_outputs()->mutable_multi_output_response();
  response->mutable_status()->set_code(api::status::SUCCESS);
  auto* output = response->add_outputs();
  output->mutable_status()->set_code(api::status::SUCCESS);
  output->mutable_data()->mutable_text()->set_raw(text);
  return message;
}

// One work call: announce, take the item, answer it, half-close, read to the end.
void FloorItem(api::V2::Stub& stub, const std::string& mode) {
  grpc::ClientContext context;
  context.AddMetadata("x-request-id", "floor");
  context.AddMetadata("authorization", "Key bench-pat");
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(300));
  auto stream = stub.ProcessRunnerItems(&context);
  Request start;
  start.set_runner_id("floor");
  start.mutable_status()->set_code(api::status::RUNNER_STREAM_START);
  stream->Write(start);
  Response response;
  while (stream->Read(&response)) {
    if (response.status().code() == api::status::RUNNER_STREAM_END) break;
    const api::RunnerItem& item = response.runner_items(0);
    const std::string& text = item.post_model_outputs_request().inputs(0).data().text().raw();
    if (mode == "generate") {
      std::istringstream words(text);
      std::string word;
      while (words >> word) stream->Write(FloorResult(item.id(), word));
    } else {
      stream->Write(FloorResult(item.id(), "echo: " + text));
    }
    if (mode != "stream") break;
  }
  stream->WritesDone();
  while (stream->Read(&response)) {
  }
  stream->Finish();
}

std::shared_ptr<grpc::Channel> FloorChannel(long port) {
  grpc::ChannelArguments channel_args;
  channel_args.SetMaxReceiveMessageSize(-1);
  channel_args.SetMaxSendMessageSize(-1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(),
                                   channel_args);
}

int Floor(const Args& args) {
  const std::string mode = ArgStr(args, "mode", "unary");
  const long threads = ArgInt(args, "threads", 1);
  auto channel = FloorChannel(ArgInt(args, "port", 0));
  auto stub = api::V2::NewStub(channel);
  if (mode == "idle") {
    // Every thread holds one open call, as idle workers do.
    for (long t = 0; t < threads; ++t) {
      std::thread([&stub] {
        grpc::ClientContext context;
        auto stream = stub->ProcessRunnerItems(&context);
        Request start;
        start.mutable_status()->set_code(api::status::RUNNER_STREAM_START);
        stream->Write(start);
        Response response;
        stream->Read(&response);
      }).detach();
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("idle_rss_kib=%ld\n", StatusKiB("VmRSS"));
    std::fflush(stdout);
    _exit(0);
  }
  const long items = ArgInt(args, "items", 1000);
  Window window(ArgInt(args, "warmup", 0), items);
  std::vector<std::thread> workers;
  for (long t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      long index = 0;
      while (window.claim(&index)) {
        FloorItem(*stub, mode);
        window.Tick();
      }
    });
  }
  for (auto& worker : workers) worker.join();
  window.Print(items, OutputsPerItem(mode));
  _exit(0);
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) { return e2e::Floor(e2e::ParseArgs(argc, argv, 1)); }
