// Start-up sequence, stop signals and graceful shutdown of the engine.
#include "engine/banner.hpp"
#include "engine/build_info.hpp"
#include "engine/command_line.hpp"
#include "engine/config.hpp"
#include "engine/event_loops.hpp"
#include "engine/live_tasks.hpp"
#include "engine/memory_return.hpp"
#include "engine/own_endpoint.hpp"
#include "engine/shutdown_signals.hpp"
#include "engine/worker_pool.hpp"
#include "http/answer_limit.hpp"
#include "http/cors.hpp"
#include "http/health_route.hpp"
#include "http/origin_entry.hpp"
#include "http/refusal_log.hpp"
#include "http/route_counts.hpp"
#include "http/route_guard.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/status_page.hpp"
#include "http/status_route.hpp"
#include "log/logger.hpp"
#include "relay/proxy_route.hpp"
#include "relay/sse_route.hpp"
#include "relay/stream_route.hpp"
#include "relay/transport.hpp"
#include "watch/hub.hpp"
#include "watch/registry.hpp"
#include "watch/watcher.hpp"
#include "ws/going_away.hpp"
#include "ws/tls_profile_route.hpp"
#include "ws/tls_profiles.hpp"
#include "ws/tunnel.hpp"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <future>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/resource.h>
#include <unistd.h>

namespace asio = boost::asio;

namespace {

using namespace engine;

/// The watch routes' shared state: the registry of watched files and the change hub.
struct WatchState {
  WatchRegistry Registry;
  WsHub Hub;
};

/// What the status page shows besides the settings: the last refusals and the live counts.
struct StatusState {
  RefusalLog Refusals;
  RouteCounts Counts;
};

/// The engine's listening port, once bound (0 before).
std::int64_t ownPort() {
  std::string endpoint = ownEndpointText();
  std::size_t colon = endpoint.rfind(':');
  std::int64_t port = 0;
  if (colon != std::string::npos) {
    std::from_chars(endpoint.data() + colon + 1, endpoint.data() + endpoint.size(), port);
  }
  return port;
}

/// The status report's source: settings, counters and the watch state at the time of asking.
StatusSource statusSource(const Config& config, StatusState& status, WatchState& watch) {
  return [policy = parseOriginPolicy(config.AllowedOrigins),
          tokenRequired = !config.EngineToken.empty(), &status,
          &watch]() -> asio::awaitable<StatusReport> {
    StatusReport report{ownPort(), policy, tokenRequired, {}, status.Refusals.newestFirst()};
    report.Counts.ProxyRelays = status.Counts.Proxy.load();
    report.Counts.StreamRelays = status.Counts.Stream.load();
    report.Counts.SseStreams = status.Counts.Sse.load();
    report.Counts.Tunnels = status.Counts.Tunnels.load();
    // Registrations on any loop change the map under the registry's lock, which one of them may
    // hold while its page is slow to take the answer: the count kept beside the map needs none.
    report.Counts.WatchedFiles = static_cast<std::int64_t>(watch.Registry.Count.load());
    report.Counts.HubPages = static_cast<std::int64_t>(co_await watch.Hub.memberCount());
    co_return report;
  };
}

Router buildRouter(const Config& config, const std::shared_ptr<Transport>& shared,
                   const std::shared_ptr<Transport>& insecure, std::size_t answerLimit,
                   WatchState& watch, StatusState& status, ws::TlsProfiles& tlsProfiles,
                   ShutdownSignals& shutdown) {
  OriginPolicy policy = parseOriginPolicy(config.AllowedOrigins);
  // The routes that act pass the origin refusal and the token check before they read anything.
  AccessRules access{policy, config.EngineToken};
  const bool tokenRequired = !config.EngineToken.empty();
  RefusalLog* refusals = &status.Refusals;
  RouteCounts& counts = status.Counts;
  Router router(refusals);
  // The status page: same origin only, no CORS layer; its report needs the token when one is set.
  router.handle(std::string(statusPagePath), handleStatusPage);
  router.handle(std::string(statusReportPath),
                requireHeaderToken(
                    config.EngineToken,
                    [source = statusSource(config, status, watch)](ResponseWriter& w, Request& r) {
                      return handleStatusReport(w, r, source);
                    },
                    refusals));
  // A page that the list does not hold can reach /health but not read it: it is on the record,
  // so that the status page shows who tried to find the engine.
  router.handle("/health",
                noteUnlistedOrigins(policy,
                                    enableCORS(policy,
                                               [tokenRequired](ResponseWriter& w, Request& r) {
                                                 return handleHealth(w, r, tokenRequired);
                                               }),
                                    refusals));
  // The relaying routes: guarded, and counted while they run.
  auto relaying = [&access, refusals](std::atomic<std::int64_t>& counter, Handler next) {
    return enableGuardedCORS(access, countWhileRunning(counter, std::move(next)), refusals);
  };
  // At shutdown, tunnels and hub pages are closed at once (they are no longer the server's);
  // relays and streams get the grace to finish.
  StopSignal* stopping = &shutdown.Stopping;
  StopSignal* graceOver = &shutdown.GraceOver;
  router.handle("/proxy", relaying(counts.Proxy, [config, shared, insecure, answerLimit, graceOver](
                                                     ResponseWriter& w, Request& r) {
                  return handleProxy(w, r, config, shared, insecure, answerLimit, graceOver);
                }));
  router.handle("/sse",
                relaying(counts.Sse, [config, shared, insecure](ResponseWriter& w, Request& r) {
                  return handleSSE(w, r, shared, insecure, config);
                }));
  router.handle("/stream", relaying(counts.Stream, [config, shared, insecure, graceOver](
                                                       ResponseWriter& w, Request& r) {
                  return handleStream(w, r, config, shared, insecure, graceOver);
                }));
  // One WebSocket message is bounded like one answer body of /proxy.
  // The WebSocket routes refuse navigations too, though a navigation is never an upgrade.
  router.handle(
      "/ws", refuseForeignNavigations(
                 requireSocketToken(config.EngineToken,
                                    countWhileRunning(counts.Tunnels,
                                                      [config, answerLimit, &tlsProfiles, stopping,
                                                       refusals](ResponseWriter& w, Request& r) {
                                                        return ws::handleWebSocket(
                                                            w, r, config, answerLimit, &tlsProfiles,
                                                            stopping, refusals);
                                                      }),
                                    refusals),
                 refusals));
  // TLS profiles for wss:// tunnels: registered, listed and removed like the other acting routes.
  router.handle(std::string(ws::tlsProfilesPath),
                enableGuardedCORS(
                    access,
                    [&tlsProfiles](ResponseWriter& w, Request& r) {
                      return ws::handleTlsProfiles(w, r, tlsProfiles);
                    },
                    refusals));
  router.handlePrefix(std::string(ws::tlsProfilesPath) + "/",
                      enableGuardedCORS(
                          access,
                          [&tlsProfiles](ResponseWriter& w, Request& r) {
                            return ws::handleTlsProfile(w, r, tlsProfiles);
                          },
                          refusals));
  router.handle("/watch-spec", enableGuardedCORS(
                                   access,
                                   [&watch](ResponseWriter& w, Request& r) {
                                     return handleWatchSpec(w, r, watch.Registry, watch.Hub);
                                   },
                                   refusals));
  router.handle(
      "/watch-spec/ws",
      refuseForeignNavigations(
          requireSocketToken(
              config.EngineToken,
              [config, answerLimit, &watch, stopping, refusals](ResponseWriter& w, Request& r) {
                return handleWatchSpecSocket(w, r, watch.Hub, config, answerLimit, stopping,
                                             refusals);
              },
              refusals),
          refusals));
  return router;
}

#ifdef ENGINE_TEST_HOOKS
/// A test hook's value: the variable's text as a positive whole number, or 0.
long long testHookNumber(const char* name) {
  std::string text = envOrDefault(name, "");
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value > 0 ? value : 0;
}
#endif

/// The HTTP server's limits. Builds with ENGINE_TEST_HOOKS (never a Release build) also read
/// ENGINE_TEST_WRITE_TIMEOUT_MS here, once, so that tests reach the write deadline without
/// waiting 120 seconds.
ServerLimits serverLimits() {
  ServerLimits limits;
#ifdef ENGINE_TEST_HOOKS
  if (long long ms = testHookNumber("ENGINE_TEST_WRITE_TIMEOUT_MS"); ms > 0) {
    limits.WriteTimeout = std::chrono::milliseconds(ms);
  }
#endif
  return limits;
}

/// The largest answer body that /proxy reads. Builds with ENGINE_TEST_HOOKS also read
/// ENGINE_TEST_ANSWER_LIMIT_BYTES here, once, which may only lower it, so that tests reach the
/// limit without pushing 256 MiB through the relay.
std::size_t answerBodyLimit() {
  std::size_t limit = maxAnswerBodyBytes;
#ifdef ENGINE_TEST_HOOKS
  if (long long bytes = testHookNumber("ENGINE_TEST_ANSWER_LIMIT_BYTES");
      bytes > 0 && static_cast<unsigned long long>(bytes) < limit) {
    limit = static_cast<std::size_t>(bytes);
  }
#endif
  return limit;
}

/// The engine's configuration. Builds with ENGINE_TEST_HOOKS also read
/// ENGINE_TEST_STREAM_IDLE_MS here, once, so that tests reach the idle bound of /stream without
/// waiting five minutes.
Config engineConfig() {
  Config config = loadConfig();
#ifdef ENGINE_TEST_HOOKS
  if (long long ms = testHookNumber("ENGINE_TEST_STREAM_IDLE_MS"); ms > 0) {
    config.StreamIdleTimeout = std::chrono::milliseconds(ms);
  }
#endif
  return config;
}

/// Lifts the soft limit on open descriptors to the hard limit. Every page connection, every
/// pooled outbound connection and every tunnel (two sockets) holds descriptors, and the usual
/// soft limit of 1024 is reached by a few hundred open tunnels. The engine only uses poll-style
/// readiness (epoll, poll), never select(), so descriptors above 1023 are safe. A refusal leaves
/// the limit as it was.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

/// One WARN line, right after "server started", when any web site the user visits can make the
/// engine act (ALLOWED_ORIGINS "*" and no token).
void warnIfOpenToEveryPage(const Config& config) {
  if (isOpenToEveryPage(config)) {
    logWarn(
        "engine open to every web site: ALLOWED_ORIGINS is * and ENGINE_TOKEN is unset, so "
        "any page you visit can send requests through the engine");
  }
}

/// One WARN line, right after "server started", when WATCH_EXTENSIONS held items that are not
/// file-name endings.
void warnIfWatchExtensionsRefused(const Config& config) {
  if (!config.RefusedWatchExtensions.empty()) {
    logWarn("WATCH_EXTENSIONS items ignored", {{"items", config.RefusedWatchExtensions}});
  }
}

/// One WARN line, right after "server started", when ENGINE_LOOPS was not a loop count.
void warnIfLoopCountRefused(const Config& config) {
  if (!config.RefusedEventLoops.empty()) {
    logWarn("ENGINE_LOOPS is not a whole number from 1 to " + std::to_string(maxEventLoops) +
                "; running one event loop per core",
            {{"value", config.RefusedEventLoops},
             {"loops", static_cast<std::int64_t>(config.EventLoops)}});
  }
}

/// One WARN line, right after "server started", for each setting that cannot mean what it says:
/// a PORT that is no port number (the engine took the next candidate, `port`), and a listed
/// origin that no page can send as written (rewritten as a browser writes it, or without a
/// scheme and so never matched).
void warnAboutMisreadSettings(const Config& config, const std::string& port) {
  if (!parsePortNumber(config.Port)) {
    logWarn("PORT is not a port number from 0 to 65535; the next candidate port was taken",
            {{"value", config.Port}, {"port", port}});
  }
  if (config.AllowedOrigins == "*") {
    return;
  }
  for (std::string_view entry : splitOriginList(config.AllowedOrigins)) {
    const OriginEntry read = readOriginEntry(entry);
    if (read.Note == OriginEntryNote::Normalised) {
      logWarn("ALLOWED_ORIGINS entry read as the origin a browser sends",
              {{"value", entry}, {"origin", read.Origin}});
    } else if (read.Note == OriginEntryNote::NoScheme) {
      logWarn("ALLOWED_ORIGINS entry has no scheme (such as https://) and matches no page",
              {{"value", entry}});
    }
  }
}

/// How long relays still under way when the grace has passed get to write their error envelope.
constexpr auto lastAnswers = std::chrono::seconds(1);

/// Waits until the tunnels and the pages joined to the hub have ended after their close frames
/// 1001, a little longer than they wait for the peers' answers at most.
asio::awaitable<void> waitForSocketsToClose(StatusState& status, WatchState& watch) {
  const auto deadline =
      std::chrono::steady_clock::now() + ws::goingAwayReplyWait + std::chrono::milliseconds(200);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (std::chrono::steady_clock::now() < deadline) {
    if (status.Counts.Tunnels.load() == 0 && co_await watch.Hub.memberCount() == 0) {
      co_return;
    }
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

/// Re-arms itself so that every stop signal after the first is absorbed until the registration
/// is released.
void absorbSignals(asio::signal_set& signals) {
  signals.async_wait([&signals](const boost::system::error_code& ec, int) {
    if (!ec) {
      absorbSignals(signals);
    }
  });
}

/// Answers a question on the command line (help, version) or a misuse, before anything starts.
/// Returns the exit status then; nullopt when the engine is to run.
std::optional<int> answerCommandLine(int argc, char** argv) {
  std::vector<std::string_view> arguments(argv + std::min(argc, 1), argv + argc);
  const CommandLine line = parseCommandLine(arguments);
  switch (line.Action) {
    case CommandAction::Run:
      return std::nullopt;
    case CommandAction::Help:
      std::fputs(usageText().c_str(), stdout);
      return 0;
    case CommandAction::Version:
      std::fputs(versionText().c_str(), stdout);
      return 0;
    case CommandAction::Misuse:
      std::fputs((misuseText(line.Argument) + usageText()).c_str(), stderr);
      return misuseExitStatus;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<int> status = answerCommandLine(argc, argv)) {
    return *status;
  }
  std::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();
  tuneAllocator();
  LiveTask mainTask;

  Config config = engineConfig();
  // Made before the event loops and destroyed after them: tasks that an io_context destroys at
  // the end still give back what they hold of it (the registry's or the hub's lock, a wait on an
  // entry's stop signal). It holds no socket of its own. The registry, the hub and the status
  // counters guard themselves (async locks, atomics, a mutex), so connections on every loop share
  // them; a watcher loop runs on the loop that registered its file and reaches pages of other
  // loops through their connections, which write on their own loop.
  WatchState watch;
  watch.Registry.Rules =
      std::make_shared<const SpecFileRules>(specFileRules(config.WatchExtensions));
  StatusState status;
  // The TLS profiles of wss:// tunnels, shared by every event loop.
  ws::TlsProfiles tlsProfiles;
  // Fired by the shutdown below; made before the loops, so that the subscriptions of tasks that
  // the loops destroy at the end still find it.
  ShutdownSignals shutdown;
  // One event loop per core, each one thread serving its share of the page connections. Each
  // transport has a connection pool on every loop; a target's connections are all in one of them
  // (so they are reused and capped together, whichever loop the page is on), and the targets
  // spread over the loops. Process-wide helpers stay shared: the worker pool for CPU-heavy steps
  // (its threads at a lower priority only take cores the loops leave free) and the pool for
  // blocking file reads.
  EventLoops loops(config.EventLoops);
  asio::io_context& ioc = loops.at(0);
  // Free heap memory beyond 8 MiB goes back to the system within five seconds (the whole heap,
  // every thread's part of it, from the first loop).
  MemoryReturn memoryReturn(ioc, std::chrono::seconds(5), std::size_t{8} << 20);

  std::vector<asio::io_context::executor_type> loopExecutors;
  for (std::size_t i = 0; i < loops.size(); ++i) {
    loopExecutors.push_back(loops.at(i).get_executor());
  }
  auto sharedTransport = newSharedTransport(loopExecutors, false);
  auto insecureTransport = newSharedTransport(loopExecutors, true);

  Router router = buildRouter(config, sharedTransport, insecureTransport, answerBodyLimit(), watch,
                              status, tlsProfiles, shutdown);
  std::vector<ServerLoop> serverLoops;
  for (std::size_t i = 0; i < loops.size(); ++i) {
    serverLoops.push_back(
        {&loops.at(i), [&router](ResponseWriter& w, Request& r) { return router.route(w, r); }});
  }

  auto listener = bindLoopback(ioc, portCandidates(config));
  if (!listener) {
    logError("failed to bind loopback socket on any candidate port");
    return 1;
  }
  std::string port = std::to_string(listener->local_endpoint().port());
  // Outbound connections refuse this endpoint: the engine never relays to itself.
  setOwnEndpoint(listener->local_endpoint().address().to_string(),
                 listener->local_endpoint().port());
  printBanner(port);

  HttpServer server(std::move(serverLoops), serverLimits());

  // SIGHUP too: the terminal or session that started the engine has gone, and a daemon that
  // has no settings file to read again stops the same way rather than being killed mid-answer.
  asio::signal_set signals(ioc, SIGINT, SIGTERM, SIGHUP);
  std::promise<void> stopNotice;
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) {
      stopNotice.set_value();
      absorbSignals(signals);
    }
  });

  // Every loop runs before "server started" is written: from then on, connections are served.
  loops.start();
  asio::co_spawn(
      listener->get_executor(),
      [&]() -> asio::awaitable<void> {
        logInfo("server started", {{"port", port},
                                   {"pid", static_cast<std::int64_t>(::getpid())},
                                   {"go", toolchainVersion()}});
        warnIfOpenToEveryPage(config);
        warnIfLoopCountRefused(config);
        warnAboutMisreadSettings(config, port);
        warnIfWatchExtensionsRefused(config);
        auto ec = co_await server.serve(*listener);
        if (ec) {
          logError("server failed", {{"error", ec.message()}});
          std::fflush(stdout);
          std::_Exit(1);
        }
      },
      asio::detached);

  stopNotice.get_future().wait();
  logInfo("shutdown signal received, draining connections...",
          {{"grace", formatDurationSeconds(config.ShutdownGrace)}});
  auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(config.ShutdownGrace);
  auto drained = asio::co_spawn(ioc, server.shutdown(*listener, deadline), asio::use_future);
  shutdown.Stopping.fire();
  std::optional<std::string> drainError = drained.get();
  if (drainError) {
    // Relays still under way answer their error envelope now, rather than an empty reply.
    shutdown.GraceOver.fire();
    asio::co_spawn(ioc, server.shutdown(*listener, std::chrono::steady_clock::now() + lastAnswers),
                   asio::use_future)
        .get();
  }
  // Tunnels and hub pages are no longer the server's: their close frames are on their way.
  asio::co_spawn(ioc, waitForSocketsToClose(status, watch), asio::use_future).get();
  if (drainError) {
    logError("forced shutdown", {{"error", *drainError}});
  } else {
    logInfo("server stopped gracefully");
  }

  boost::system::error_code ignored;
  signals.cancel(ignored);
  asio::post(listener->get_executor(), [&listener] {
    boost::system::error_code ec;
    listener->close(ec);
  });
  loops.stop();
  stopBlockingReads();
  stopSharedWorkerPool();
  // Every loop has stopped: the transports end their transfers and connections from this thread.
  sharedTransport->shutdown();
  insecureTransport->shutdown();
  return 0;
}
