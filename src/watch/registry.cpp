#include "watch/registry.hpp"

#include "http/error_reply.hpp"
#include "json/writer.hpp"
#include "log/logger.hpp"
#include "watch/watch_request.hpp"
#include "watch/watched_file.hpp"
#include "watch/watcher.hpp"

#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

namespace engine {

namespace asio = boost::asio;

namespace {

constexpr std::string_view methodText = R"({"error":"Use POST /watch-spec"})";
constexpr std::string_view invalidText =
    R"({"error":"Invalid request. Provide 'filePath' and 'collectionId'"})";

// {"error":"File not found on local disk: <failure>"}; the failure names the path, which may
// hold quotes, backslashes or control characters, so it goes through the JSON writer.
std::string notFoundText(std::string_view failure) {
  std::string message = "File not found on local disk: ";
  message.append(failure);
  return errorJSON(message);
}

// {"error":"..."} for a path that leads to a file that may not be watched.
std::string refusalText(const SpecFileCheck& check, const SpecFileRules& rules) {
  switch (check.Problem) {
    case SpecFileProblem::SystemTree:
      return errorJSON(systemTreeText());
    case SpecFileProblem::NotSpecFile:
      return errorJSON(notSpecFileText(rules));
    case SpecFileProblem::NotRegular:
      return errorJSON(notRegularText());
    case SpecFileProblem::TooLarge:
      return errorJSON(tooLargeText(check.Size, rules.MaxBytes));
    case SpecFileProblem::Unverifiable:
      return errorJSON("The file cannot be checked: its real path cannot be read (" +
                       systemErrorText(check.Errno) + ")");
    case SpecFileProblem::Unreachable:
    case SpecFileProblem::None:
      break;
  }
  return {};
}

// {"error":"Too many watched files (limit N)"}
std::string tooManyText(std::size_t limit) {
  return R"({"error":"Too many watched files (limit )" + std::to_string(limit) + ")\"}";
}

// The registration answer: its members sorted by name, then one newline.
std::string registrationAnswer(std::string_view collectionID, std::string_view filePath,
                               FileTime modTime) {
  std::string out;
  json::Writer writer(out);
  writer.beginObject();
  writer.key("collectionId");
  writer.string(collectionID);
  writer.key("filePath");
  writer.string(filePath);
  writer.key("lastModTime");
  writer.integer(modTime.unixMilli());
  writer.key("message");
  std::string message = "Actively watching ";
  message.append(filePath).append(" for live updates");
  writer.string(message);
  writer.key("success");
  writer.boolean(true);
  writer.endObject();
  out.push_back('\n');
  return out;
}

}  // namespace

asio::awaitable<void> handleWatchSpecIn(ResponseWriter& w, Request& r, WatchRegistry& registry,
                                        WatchLoopStarter startLoop) {
  if (r.Method != "POST") {
    co_await respondPlainError(w, 405, methodText);
    co_return;
  }

  const BodyRead body = co_await r.readBody(maxWatchSpecBodyBytes);
  if (body.TooLarge || body.Error) {
    co_await respondPlainError(w, 400, invalidText);
    co_return;
  }
  const auto request = decodeWatchSpecRequest(body.Data);
  if (!request || request->FilePath.empty()) {
    co_await respondPlainError(w, 400, invalidText);
    co_return;
  }

  // Before the registry is touched: a failed request leaves an existing watch running. The name
  // is checked before any call on the file system, so a page learns nothing of other files.
  const SpecFileRules& rules = *registry.Rules;
  if (!hasSpecEnding(request->FilePath, rules)) {
    co_await respondPlainError(w, 400, errorJSON(notSpecFileText(rules)));
    co_return;
  }
  const FileStatusResult status = statFile(request->FilePath);
  if (!status.ModTime) {
    co_await respondPlainError(w, 404, notFoundText(status.Error));
    co_return;
  }
  if (const SpecFileCheck check = checkSpecFile(request->FilePath, rules);
      check.Problem == SpecFileProblem::Unreachable) {
    co_await respondPlainError(
        w, 404, notFoundText(fileFailureText("open", request->FilePath, check.Errno)));
    co_return;
  } else if (check.Problem != SpecFileProblem::None) {
    co_await respondPlainError(w, 400, refusalText(check, rules));
    co_return;
  }

  // Held from the lookup until the answer is written, so registrations run one at a time.
  AsyncMutex::Guard guard = co_await registry.Mutex.lock();

  if (auto old = registry.Files.find(request->FilePath); old != registry.Files.end()) {
    old->second->StopChan.fire();
    registry.Files.erase(old);
  } else if (registry.Files.size() >= registry.Limit) {
    co_await respondPlainError(w, 429, tooManyText(registry.Limit));
    co_return;
  }

  auto entry = std::make_shared<WatchedFile>();
  entry->FilePath = request->FilePath;
  entry->CollectionID = request->CollectionID;
  entry->LastModTime = *status.ModTime;
  registry.Files.emplace(entry->FilePath, entry);
  registry.Count.store(registry.Files.size());

  startLoop(entry);

  logInfo("local file watcher started",
          {{"file", request->FilePath}, {"colId", request->CollectionID}});

  setHeader(w.header(), "Content-Type", "application/json");
  w.writeHeader(200);
  // From the request and the status query, not from the entry: its loop may be running already.
  const std::string answer =
      registrationAnswer(request->CollectionID, request->FilePath, *status.ModTime);
  co_await w.write(answer);  // a page that has gone away changes nothing
}

asio::awaitable<void> handleWatchSpec(ResponseWriter& w, Request& r, WatchRegistry& registry,
                                      WsHub& hub) {
  auto executor = co_await asio::this_coro::executor;
  WatchLoopStarter starter = [executor, &hub,
                              rules = registry.Rules](std::shared_ptr<WatchedFile> entry) {
    startFileWatcherLoop(executor, std::move(entry), hub, rules);
  };
  co_await handleWatchSpecIn(w, r, registry, std::move(starter));
}

}  // namespace engine
