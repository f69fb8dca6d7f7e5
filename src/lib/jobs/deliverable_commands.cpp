// Bodies of the deliverable commands and the case graph.
#include "lib/jobs/deliverable_commands.h"

#include <optional>
#include <string>

#include "lib/jobs/job_requests.h"
#include "lib/router/command_frame.h"
#include "sidecar/deliverable_jobs.h"
#include "state/app_state.h"
#include "state/compute_routing.h"

namespace km::lib::commands {

namespace {

// Answers the deliverable commands and the case graph. The deliverable commands pass their decoded
// arguments to a sidecar function of the same name, and json_answer turns the result into an
// ordered answer or passes its error on. The Markdown export first settles its output path. The
// case graph does the most here: it looks up the case's security level, routes a model for that
// level, builds the job and runs the child itself, stopping at the first step that fails.
CommandAnswer json_answer(Result<Json> r) {
  if (!r) return std::unexpected(r.error());
  return to_ordered(*r);
}

using Thinking = std::optional<std::string>;

}  // namespace

// `thinking` is passed on while still optional, so no default is applied at this level; the case
// graph differs, since its builder fills in the default.
CommandAnswer generate_deliverable_outline(const Call& call) {
  return with_state(call, Args<std::string, Json, Thinking>{"caseId", "params", "thinking"},
                    [](state::AppState& st, const std::string& case_id, const Json& params, const Thinking& thinking) {
                      return json_answer(sidecar::generate_deliverable_outline(st, case_id, params, thinking));
                    });
}

CommandAnswer generate_deliverable_draft(const Call& call) {
  return with_state(call,
                    Args<std::string, std::string, Json, Thinking>{"caseId", "deliverableId", "params", "thinking"},
                    [](state::AppState& st, const std::string& case_id, const std::string& deliverable_id,
                       const Json& params, const Thinking& thinking) {
                      return json_answer(
                          sidecar::generate_deliverable_draft(st, case_id, deliverable_id, params, thinking));
                    });
}

// Takes the instruction as a plain text argument, unlike the outline and draft commands, which
// take a `params` document.
CommandAnswer revise_deliverable_draft(const Call& call) {
  return with_state(
      call, Args<std::string, std::string, std::string, Thinking>{"caseId", "deliverableId", "instruction", "thinking"},
      [](state::AppState& st, const std::string& case_id, const std::string& deliverable_id,
         const std::string& instruction, const Thinking& thinking) {
        return json_answer(sidecar::revise_deliverable_draft(st, case_id, deliverable_id, instruction, thinking));
      });
}

// Needs no case id: the deliverable id alone identifies what is exported.
CommandAnswer export_deliverable_docx(const Call& call) {
  return with_state(call, Args<std::string, std::string>{"deliverableId", "outputPath"},
                    [](state::AppState& st, const std::string& deliverable_id, const std::string& output_path) {
                      return json_answer(sidecar::export_deliverable_docx(st, deliverable_id, output_path));
                    });
}

CommandAnswer export_markdown_deliverable_docx(const Call& call) {
  return with_state(
      call,
      Args<std::string, std::string, std::string, std::string, std::optional<std::string>>{
          "caseId", "docKind", "title", "contentMarkdown", "outputPath"},
      [](state::AppState& st, const std::string& case_id, const std::string& doc_kind, const std::string& title,
         const std::string& markdown, const std::optional<std::string>& output_path) {
        // The path is settled before the export because the export call takes a definite path,
        // while the request may leave it out. The title is used twice, here for the path and below
        // as an argument of the export.
        auto path = sidecar::markdown_export_path(st, case_id, title, output_path);
        // The error is wrapped in CommandAnswer because the lambda's return type is deduced, so
        // every return must have the same type; a bare std::unexpected would not compile beside
        // json_answer.
        if (!path) return CommandAnswer(std::unexpected(path.error()));
        return json_answer(sidecar::export_markdown_deliverable_docx(st, case_id, doc_kind, title, markdown, *path));
      });
}

CommandAnswer generate_case_graph(const Call& call) {
  return with_state(call, Args<GenerateCaseGraphRequest>{"req"},
                    [](state::AppState& st, const GenerateCaseGraphRequest& req) {
                      // The level must be known before routing, since it is an input to the choice
                      // of compute profile. The request carries only the case id, so the level
                      // comes from the stored case and not from the caller.
                      auto level = sidecar::case_security_level(st, req.case_id);
                      if (!level) return CommandAnswer(std::unexpected(level.error()));
                      auto route = state::route_compute_profile(st, *level, state::kPurposeLlm);
                      if (!route) return CommandAnswer(std::unexpected(route.error()));
                      // The route's key goes into the job's document through routed_model and the
                      // `vlm` section, not into the options.
                      const CliJob job = case_graph_job(req, routed_model(*route));
                      sidecar::CoreCliInput in;
                      // The builder fills the document on every call, so the child always gets the
                      // input that its `--config-stdin` option announces.
                      if (job.stdin_document) in.stdin_document = to_free(*job.stdin_document);
                      return json_answer(sidecar::run_core_cli_json(
                          sidecar::core_cli_command(st, job.subcommand, job.options), sidecar::kCaseGraphTexts, in));
                    });
}

}  // namespace km::lib::commands
