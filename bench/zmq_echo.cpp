// The peer: libzmq echo servers for the benchmark. A REP socket answers
// request/reply round trips; a ROUTER socket echoes windowed DEALER traffic.
//   zmq_echo REP_TCP_PORT ROUTER_TCP_PORT IPC_DIR
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <zmq.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// A single REP socket is bound to both the TCP and the IPC endpoint. It receives and sends back in
// strict turn, and stops only when a receive fails.
void rep(void* ctx, const std::string& tcp, const std::string& ipc) {
  void* s = zmq_socket(ctx, ZMQ_REP);
  zmq_bind(s, tcp.c_str());
  zmq_bind(s, ipc.c_str());
  std::vector<char> buf(1 << 20);
  for (;;) {
    int n = zmq_recv(s, buf.data(), buf.size(), 0);
    if (n < 0) break;
    zmq_send(s, buf.data(), static_cast<size_t>(n), 0);
  }
}

// A high-water mark of 0 means no limit in libzmq, so windowed DEALER traffic is queued and never
// dropped. Sending the identity frame back ahead of the body routes each echo to its sender. Only
// a single body frame is handled.
void router(void* ctx, const std::string& tcp, const std::string& ipc) {
  void* s = zmq_socket(ctx, ZMQ_ROUTER);
  int hwm = 0;
  zmq_setsockopt(s, ZMQ_SNDHWM, &hwm, sizeof hwm);
  zmq_setsockopt(s, ZMQ_RCVHWM, &hwm, sizeof hwm);
  zmq_bind(s, tcp.c_str());
  zmq_bind(s, ipc.c_str());
  for (;;) {
    zmq_msg_t id, body;
    zmq_msg_init(&id);
    zmq_msg_init(&body);
    if (zmq_msg_recv(&id, s, 0) < 0 || zmq_msg_recv(&body, s, 0) < 0) break;
    zmq_msg_send(&id, s, ZMQ_SNDMORE);
    zmq_msg_send(&body, s, 0);
  }
}

}  // namespace

// Both echo threads share one context. Main joins them, so it returns only after both loops end.
int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: zmq_echo REP_PORT ROUTER_PORT IPC_DIR\n");
    return 2;
  }
  void* ctx = zmq_ctx_new();
  std::string dir = argv[3];
  std::thread a(rep, ctx, std::string("tcp://127.0.0.1:") + argv[1], "ipc://" + dir + "/zmq-rep.ipc");
  std::thread b(router, ctx, std::string("tcp://127.0.0.1:") + argv[2], "ipc://" + dir + "/zmq-router.ipc");
  a.join();
  b.join();
}
