// Every neighbour the command router forwards to, one slot per port. The
// ports are declared in their areas (lib/<area>/*_ports.h) and only named
// here, so an area's commands include only their own ports. A neighbour not
// given makes its commands answer "功能尚未实现: {name}" after their arguments.
#pragma once

#include <memory>

namespace km::court_models {
struct CourtEngineConfig;  // court_models/engine_config.h
}  // namespace km::court_models

namespace km::lib {

class AccountService;     // lib/account/account_ports.h
class UpdateService;      // lib/updates/update_ports.h
class McpService;         // lib/assistants/mcp_ports.h
class ChatService;        // lib/assistants/chat_ports.h
class AnalysisService;    // lib/jobs/job_ports.h
class FileService;        // lib/documents/document_ports.h
class DocumentOpener;     // lib/documents/document_ports.h
class CaseSearch;         // lib/documents/document_ports.h
class LiveSessionPort;    // lib/court/court_ports.h
class TelemetryService;   // lib/telemetry/telemetry_ports.h
struct CaseFolderRules;   // lib/cases/case_ports.h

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
  // The court engines' items and addresses; none: the build's.
  std::shared_ptr<const court_models::CourtEngineConfig> court_engines;
};

}  // namespace km::lib
