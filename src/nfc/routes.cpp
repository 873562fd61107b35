/*
 * Registers two guarded GET routes, one answering with a JSON snapshot and one holding a
 * server-sent event stream open. The stream subscribes to the hub, then loops: wait briefly, leave
 * if the client or the server is going away, send what is queued, and send a keep-alive when due.
 * Between requests the handlers keep no state of their own.
 */
#include "nfc/routes.h"

#include "core/logx.h"
#include "httpapi/guard.h"
#include "httpapi/json_io.h"
#include "nfc/service.h"

namespace orvo::nfc {

namespace {

// How often a waiting stream looks whether its client is still there.
constexpr std::chrono::seconds kPeerCheckEvery{1};

void serveStatus(const http::Request& req, http::ResponseWriter& w, const Status& status) {
  if (req.method != "GET") return httpapi::MethodNotAllowed(w);
  StatusSnapshot s = status.snapshot();
  json out = {{"enabled", Enabled()},
              {"readerPresent", s.readerPresent},
              {"readerName", s.readerName},
              {"lastError", s.lastError}};
  // Whole seconds with offset 0, so the text ends in "Z"; the member is left out before the first
  // tap.
  if (s.lastTap)
    out["lastTapAt"] = FormatRFC3339Nano({std::chrono::floor<std::chrono::seconds>(*s.lastTap), 0});
  httpapi::WriteJSON(w, 200, out);
}

bool writeAndFlush(http::ResponseWriter& w, std::string_view text) {
  return w.Write(text) && w.Flush();
}

void serveEvents(const http::Request& req, http::ResponseWriter& w, EventHub& hub,
                 const Clock& clock) {
  if (req.method != "GET") return httpapi::MethodNotAllowed(w);
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.header().Set("Connection", "keep-alive");
  w.header().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  if (!w.Flush()) return;

  auto sub = hub.Subscribe();
  // Runs unsubscribe on each way out, exceptions included; otherwise the hub would go on filling a
  // queue nobody reads. It refers to sub, so it must be declared after it.
  struct Unsubscribe {
    std::function<void()>& fn;
    ~Unsubscribe() { fn(); }
  } unsubscribe{sub.unsubscribe};

  auto nextKeepAlive = clock.Now() + kKeepAliveEvery;
  for (;;) {
    // The wait is cut into short slices so that a client that left is noticed
    // soon, even while no event and no keep-alive is due.
    auto until = std::min(nextKeepAlive, clock.Now() + kPeerCheckEvery);
    sub.queue->WaitUntil(clock, until, req.shutdown, [&] { return w.PeerGone(); });
    if (req.shutdown.stop_requested() || w.PeerGone()) return;
    while (auto e = sub.queue->Take()) {
      std::string line;
      try {
        line = "data: " + DumpJSON(EventJSON(*e)) + "\n\n";
      } catch (const std::exception&) {
        continue;  // an event that cannot be encoded is skipped
      }
      if (!writeAndFlush(w, line)) return;
    }
    if (sub.queue->closed()) return;
    auto now = clock.Now();
    // Due times advance in fixed steps past now: due at 25 s and reached at 60 s, the next one is
    // 75 s. The line sent starts with a colon, which event-stream clients ignore as a comment.
    if (now >= nextKeepAlive) {
      if (!writeAndFlush(w, ": keepalive\n\n")) return;
      while (nextKeepAlive <= now) nextKeepAlive += kKeepAliveEvery;
    }
  }
}

}  // namespace

// The handlers copy the pointers in deps, not the objects, which must outlive the router.
void Register(http::Router& mux, RouteDeps deps) {
  mux.Handle("/nfc/status",
             httpapi::Guard([deps](const http::Request& req, http::ResponseWriter& w) {
               serveStatus(req, w, *deps.status);
             }));
  mux.Handle("/nfc/events",
             httpapi::Guard([deps](const http::Request& req, http::ResponseWriter& w) {
               serveEvents(req, w, *deps.hub, *deps.clock);
             }));
}

}  // namespace orvo::nfc
