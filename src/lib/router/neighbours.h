// What the command router needs of the subsystems it forwards to: the
// account, the updater, the MCP access, the chat and analysis runners, two
// file operations and the live court session. Each is a small interface so
// that the router is built and tested before (and independently of) their
// bodies; a neighbour that is not given makes its commands answer
// "功能尚未实现: {name}" after their arguments were read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/record/args.h"
#include "util/error.h"
#include "util/json.h"

namespace km::db {
struct FolderRules;
}

namespace km::lib {

// Request records read by the forwarding commands (declared with the other
// request records).
struct StartChatRequest;
struct AnalysisRequest;
struct SignedReleaseManifest;
// The telemetry spool (declared with the client-log command's ports).
class TelemetryService;
// The rules of what may be a case folder (declared with the case commands' ports).
struct CaseFolderRules;
// Opening originals and the timeline / vector-index reads (declared with the
// document commands' ports).
class DocumentOpener;
class CaseSearch;

// ---------------------------------------------------------------------------
// Account and updates

class AccountService {
 public:
  virtual ~AccountService() = default;
  // Returns the `AccountStatus` of the saved session (signed out when there
  // is none). No failure.
  virtual OrderedJson status() = 0;
  // Clears the session's tokens and cached account and saves it; returns the
  // new `AccountStatus` or the save's failure text.
  virtual Result<OrderedJson> logout() = 0;
  // Selects the service gateway ("" or "auto" for the automatic choice);
  // returns the `AccountStatus` or the gateway-format text.
  virtual Result<OrderedJson> set_service_gateway(const std::string& url) = 0;
  // Synchronises the account with the service (blocking); returns the
  // `AccountStatus` or the failure text.
  virtual Result<OrderedJson> sync_account() = 0;
};

class UpdateService {
 public:
  virtual ~UpdateService() = default;
  // Verifies the manifest and starts the one update thread; fails with a
  // verification text or "更新任务正在进行中，请稍候…".
  virtual Result<void> spawn_update_task(bool cn_compliance_lock, const SignedReleaseManifest& manifest) = 0;
};

// ---------------------------------------------------------------------------
// Assistants and jobs

class McpService {
 public:
  virtual ~McpService() = default;
  // Returns the `McpClientConfigs` catalogue. No failure.
  virtual OrderedJson client_configs() = 0;
  // Installs the server entry into every detected client that allows it;
  // returns {installed, failed, count}. No failure.
  virtual OrderedJson install_all_detected() = 0;
  // Removes the server entry from one client; returns the success message
  // or the failure text.
  virtual Result<std::string> uninstall(const std::string& client_id) = 0;
  // Returns the `McpHttpStatus`, or the failure text.
  virtual Result<OrderedJson> http_status() = 0;
  // Saves the HTTP settings, restarts the service and waits until it
  // listens; returns the `McpHttpStatus` or the failure text.
  virtual Result<OrderedJson> start_http(std::uint16_t port, bool allow_lan) = 0;
  // Kills and reaps the running HTTP service, if any.
  virtual void stop_http_child() = 0;
  // Makes and saves a new bearer token (restarting a running service);
  // returns the `McpHttpStatus` or the failure text.
  virtual Result<OrderedJson> rotate_http_token() = 0;
};

class ChatService {
 public:
  virtual ~ChatService() = default;
  // Registers and starts a chat job; returns its id at once, or the failure
  // text ("对话消息不能为空", "案件不存在: {id}", routing).
  virtual Result<std::string> start_case_chat(const StartChatRequest& req) = 0;
};

class AnalysisService {
 public:
  virtual ~AnalysisService() = default;
  // Registers and starts a case analysis; returns its "anm_…" id at once, or
  // the failure text ("不支持的分析动作: {action}", "案件不存在: {id}", routing).
  virtual Result<std::string> start_case_analysis(const AnalysisRequest& req) = 0;
};

class FileService {
 public:
  virtual ~FileService() = default;
  // Shows the file in the file manager without waiting; fails with
  // "文件不存在: {path}" or "无法打开资源管理器: {e}".
  virtual Result<void> reveal_in_finder(const std::string& path) = 0;
  // Returns the absolute path of an existing file under the vault root, or
  // the refusal text (absolute path, outside the vault, missing file).
  virtual Result<std::string> resolve_source_file_path(const std::filesystem::path& vault_root,
                                                       const std::string& rel_path) = 0;
};

// ---------------------------------------------------------------------------
// The live court or meeting session

// Frame types of the live worker's input that the court commands send; the
// worker reads these numbers.
inline constexpr std::uint8_t kFrameMicPaused = 2;
inline constexpr std::uint8_t kFrameSpeakerRole = 4;
inline constexpr std::uint8_t kFrameUtteranceReassign = 5;

// One frame for the live worker's input: its type and payload bytes.
struct LiveWorkerFrame {
  std::uint8_t type = 0;
  std::string payload;
};

// The session's state as the front end sees it.
struct CourtLiveSessionStatus {
  bool running = false;
  bool mic_paused = false;
  std::string device_name;
  bool llm_enabled = false;
  std::optional<std::string> llm_endpoint;
  std::string session_mode;
  std::optional<std::string> recording_wav_path;
  std::uint64_t recorded_bytes = 0;
};

class LiveSessionPort {
 public:
  // The session while its lock is held.
  class Held {
   public:
    virtual ~Held() = default;
    // Stores `paused` into the shared microphone-paused flag (one atomic
    // exchange) and returns the previous value.
    virtual bool exchange_mic_paused(bool paused) = 0;
    // Returns whether a live worker's input channel exists (a session runs).
    virtual bool has_worker_input() = 0;
    // Queues one frame for the worker's input writer; returns false when it
    // could not be queued. Never waits for the worker.
    virtual bool queue_frame(LiveWorkerFrame frame) = 0;
    // Returns the session's status.
    virtual CourtLiveSessionStatus status() = 0;
  };
  virtual ~LiveSessionPort() = default;
  // Runs `fn` with the session under the live-session lock; returns false
  // without running it when the lock is broken (an earlier holder failed).
  virtual bool with_session(const std::function<void(Held&)>& fn) = 0;
};

// Every neighbour the router forwards to; a null one is not built yet.
struct Neighbours {
  std::shared_ptr<AccountService> account;
  std::shared_ptr<UpdateService> updater;
  std::shared_ptr<McpService> mcp;
  std::shared_ptr<ChatService> chat;
  std::shared_ptr<AnalysisService> analysis;
  std::shared_ptr<FileService> files;
  std::shared_ptr<LiveSessionPort> live_session;
  std::shared_ptr<TelemetryService> telemetry;
  std::shared_ptr<const CaseFolderRules> case_folders;
  std::shared_ptr<DocumentOpener> document_opener;
  std::shared_ptr<CaseSearch> case_search;
};

}  // namespace km::lib

template <>
struct km::args::RecordTraits<km::lib::CourtLiveSessionStatus> {
  static const RecordSpec<km::lib::CourtLiveSessionStatus>& spec() {
    using S = km::lib::CourtLiveSessionStatus;
    static const RecordSpec<S> s("CourtLiveSessionStatus", {
                                                               field("running", &S::running),
                                                               field("mic_paused", &S::mic_paused),
                                                               field("device_name", &S::device_name),
                                                               field("llm_enabled", &S::llm_enabled),
                                                               field("llm_endpoint", &S::llm_endpoint),
                                                               field("session_mode", &S::session_mode),
                                                               field("recording_wav_path", &S::recording_wav_path),
                                                               field("recorded_bytes", &S::recorded_bytes),
                                                           });
    return s;
  }
};
