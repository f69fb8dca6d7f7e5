// The page translation: its steps in order, the prompt, the request body with
// the providers' thinking switches, and the reading of the answer.
#include "translate/page_translation.h"

#include <array>

#include "db/documents/pages.h"
#include "db/documents/translations_cache.h"
#include "platform/http_client.h"
#include "util/text.h"
#include "util/unicode_case.h"

namespace km::translate {

namespace {

// The descriptions the system prompt names, by language code.
struct LanguageRow {
  // Compared for equality with the trimmed, lower-cased request, so a code in this table must
  // itself be lower case to be found.
  std::string_view code;
  std::string_view description;
};
// The refusal text in target_language_prompt lists the codes by hand; a new row needs that text
// changed with it, and the array's size.
constexpr std::array<LanguageRow, 3> kLanguages = {{
    {"zh", "简体中文（中国法律实务标准术语，准确规范、忠实严谨）"},
    {"ja", "日本語（日本の法律・裁判実務の標準用語を用い、正確かつ自然な敬体または書面体）"},
    {"en", "English (precise formal legal & commercial English, faithful and idiomatic)"},
}};

// The system prompt around the language description (217 and 836 bytes):
// the model is told to answer one object of id and Markdown pairs, which
// parse_translation_reply reads.
constexpr std::string_view kPromptBefore =
    "你是一位精通多国法律实务的专业法律证据翻译专家。\n"
    "请将用户提供的卷宗页面各文本块（来源语言自动识别，可能包含多种语言混排）逐块完整、精准地翻译为【";
// Opens with the bracket that closes the one kPromptBefore ends on, so the description goes
// between the two with nothing added. The key names asked for here are the first ones the reply
// reader looks for.
constexpr std::string_view kPromptAfter =
    "】。\n"
    "\n"
    "严格遵守以下铁律：\n"
    "1. 只输出合法的 JSON 对象，格式严格为：{\"translations\": [{\"id\": \"原块id\", \"markdown\": \"译文Markdown\"}]}，不要输出任何额外解释。\n"
    "2. 保持输入块的 `id` 数量与顺序 100% 一致，绝不遗漏、合并或改写 `id`。\n"
    "3. 100% 保留原有的 Markdown 结构（标题层级 `###`、GFM 表格行列 `| ... |`、加粗、列表、换行）。若某块仅为「无 / None / なし」，译为对应目标语言的「无 / None / なし」。\n"
    "4. 所有金额数字、银行账号、证件号、案号、ISO 日期必须逐字精确保留，不得四舍五入或改动。\n"
    "5. 原文若含有 `[无法辨认]`、`[判読不能]`、`[illegible]`、`（存疑）` 等证据存疑标记，请在译文对应位置原样保留或译为对应语种的同等方括号标记。";

// The bound on the answer's length; a page's translation fits well within it.
constexpr std::int64_t kMaxTokens = 8192;
// The characters of an error answer's body quoted to the lawyer.
constexpr std::size_t kErrorExcerptChars = 300;

// Returned both when reply_content finds no text and when the text it finds is only white space.
constexpr std::string_view kEmptyReplyText = "翻译模型返回了空内容，请重试或检查模型配置。";

// The reply text at choices[0].message.content, or "" when any step is
// missing or of another kind.
std::string reply_content(const Json& answer) {
  const Json* choices = member(answer, "choices");
  // An empty list has to leave here, before element 0 is read below.
  if (choices == nullptr || !choices->is_array() || choices->empty()) return {};
  const Json* message = member((*choices)[0], "message");
  if (message == nullptr) return {};
  return string_member(*message, "content").value_or("");
}

}  // namespace

// The whole text must match a code: " EN " becomes "en" and is found, "zh-CN" becomes "zh-cn" and
// is refused. The code returned is the table's spelling, which is also the cache key, so
// differently written requests share the same cached rows.
Result<TargetLanguage> target_language_prompt(std::string_view target_lang) {
  const std::string lang = text::unicode_lower(text::trim(target_lang));
  for (const auto& row : kLanguages) {
    if (lang == row.code) return TargetLanguage{std::string(row.code), std::string(row.description)};
  }
  return failf("不支持的翻译目标语言: {}（仅支持 zh / ja / en）", lang);
}

std::string translation_system_prompt(std::string_view language_description) {
  std::string out;
  out.reserve(kPromptBefore.size() + language_description.size() + kPromptAfter.size());
  out.append(kPromptBefore).append(language_description).append(kPromptAfter);
  return out;
}

// May return no units at all, which translate_page_blocks answers without a request.
std::vector<TranslationUnit> translation_units(const db::DocumentPage& page) {
  std::vector<TranslationUnit> units;
  for (const auto& b : page.blocks) {
    // Both views point into the page's block; the unit below takes its own copy. Markdown of
    // nothing but white space counts as missing and gives way to the plain text.
    std::string_view source = text::trim(b.content_markdown);
    if (source.empty()) source = text::trim(b.content_text);
    if (source.empty()) continue;
    // The hash is taken of the trimmed source, the same text that is sent, so white space around a
    // block does not change its hash.
    units.push_back({.block_id = b.block_id,
                     .section = b.section_key.value_or(b.block_type),
                     .source_hash = db::translation_source_hash(source),
                     .source_text = std::string(source)});
  }
  return units;
}

std::string translation_user_message(const db::DocumentPage& page, const std::vector<TranslationUnit>& units,
                                      std::string_view code) {
  Json blocks = Json::array();
  // The id sent here is what parse_translation_reply later matches the reply's entries against, so
  // it goes out exactly as the block has it.
  for (const auto& u : units) blocks.push_back({{"id", u.block_id}, {"markdown", u.source_text}, {"section", u.section}});
  Json message = {{"blocks", std::move(blocks)},
                  {"doc_title", page.doc_title},
                  {"page_no", page.seq_page_num},
                  {"target_language", std::string(code)}};
  return dump_pretty(message);
}

std::string translation_request_body(const state::ComputeRoute& route, std::string_view system_prompt,
                                     std::string_view user_message) {
  Json body = {{"max_tokens", kMaxTokens},
               {"messages", Json::array({{{"content", std::string(system_prompt)}, {"role", "system"}},
                                         {{"content", std::string(user_message)}, {"role", "user"}}})},
               {"model", route.model},
               {"temperature", 0.1}};
  // The lower-case copies serve only the matching below; the body keeps the model name as the
  // route spells it.
  const std::string base = text::unicode_lower(route.base_url);
  const std::string model = text::unicode_lower(route.model);
  const std::string provider = text::unicode_lower(route.provider);
  // Thinking would spend the token budget before the translation starts.
  if (text::contains(base, "dashscope") || model.starts_with("qwen") || text::contains(provider, "qwen")) {
    // The first matching branch wins: a model "deepseek-x" behind a base URL containing
    // "dashscope" gets this member and not the other, because the address is tested before the
    // model name.
    body["enable_thinking"] = false;
  } else if (text::contains(base, "deepseek") || model.starts_with("deepseek") || model.starts_with("km-")) {
    body["thinking"] = {{"type", "disabled"}};
  }
  return dump_compact(body);
}

// " host/v1// " becomes "host/v1/chat/completions". Without the loop over trailing slashes the
// joined path would hold empty segments.
std::string chat_completions_url(std::string_view base_url) {
  std::string_view base = text::trim(base_url);
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/chat/completions";
}

Result<db::PageTranslations> translate_page_blocks(const std::filesystem::path& db_path,
                                                   const state::ComputeRoute& route, const PageRequest& request,
                                                   const TranslateOptions& options) {
  // The language is settled before the database is opened, so an unsupported one costs nothing.
  auto lang = target_language_prompt(request.target_lang);
  if (!lang) return std::unexpected(lang.error());
  // Needed even for a cached answer, since the cache is keyed by the page's id and the request
  // only has its number.
  auto page = db::get_document_page(db_path, request.case_id, request.doc_id, request.page_no);
  if (!page) return std::unexpected(page.error());
  // Forcing skips only this reading of the cache; the new translation is still stored below.
  if (!request.force) {
    auto cached = db::get_page_translations(db_path, request.case_id, page->page_id, lang->code);
    if (!cached) return std::unexpected(cached.error());
    // An incomplete record is not topped up: the code goes on and asks for all units of the page
    // again.
    if (cached->complete) return cached;
  }

  const auto units = translation_units(*page);
  // A page without text is complete as it is. Nothing is requested or stored, and the missing
  // model name shows that no model took part.
  if (units.empty()) {
    return db::PageTranslations{.case_id = request.case_id,
                                .page_id = page->page_id,
                                .target_lang = lang->code,
                                .cached = false,
                                .complete = true,
                                .model_used = std::nullopt,
                                .items = {}};
  }

  // Trimmed so that a line break pasted with the key does not end up in the header. The same
  // trimmed text is the one masked, as it is what the endpoint sees.
  const std::string key(text::trim(route.api_key));
  // Whatever the endpoint answers may quote the key it was sent.
  auto masked = [&](std::string s) { return platform::mask_secret(s, key); };

  platform::HttpRequest http{.method = "POST", .url = chat_completions_url(route.base_url)};
  // The client sends its User-Agent, desktop_user_agent().
  http.headers = {{"Content-Type", "application/json"}};
  // A route without a key sends no Authorization header instead of an empty bearer token.
  if (!key.empty()) http.headers.push_back({"Authorization", "Bearer " + key});
  http.body = translation_request_body(route, translation_system_prompt(lang->description),
                                       translation_user_message(*page, units, lang->code));

  // The connect limit equals the total limit, so connecting may use up the whole allowance but the
  // call does not get a second one.
  auto client = platform::make_http_client({.connect_timeout = options.timeout,
                                            .total_timeout = options.timeout,
                                            .ca_file = options.ca_file});
  if (!client) return failf("初始化翻译 HTTP 客户端失败: {}", client.error().text);
  auto answer = client->send(http);
  if (!answer) {
    // A failure while reading gets its own text, as the request had by then got past connecting
    // and sending.
    if (answer.error().stage == platform::HttpStage::read) {
      return failf("读取翻译响应失败: {}", masked(answer.error().text));
    }
    return failf("请求翻译模型失败（{}）: {}", route.model, masked(answer.error().text));
  }
  // Done before anything else because the body goes both to the JSON parser and into error texts.
  const std::string body = text::to_valid_utf8(answer->body);
  if (answer->status < 200 || answer->status > 299) {
    // Masked before it is cut: cutting first could leave the front half of the key at the end of
    // the excerpt, which would no longer match the key and so stay readable.
    return failf("翻译接口返回错误 HTTP {}: {}", answer->status,
                 text::first_scalars(masked(body), kErrorExcerptChars));
  }
  auto parsed = parse_json(body);
  if (!parsed) return failf("解析翻译接口响应失败: {}", masked(parsed.error().text));
  // Trimming and the check for empty text establish what parse_translation_reply requires of its
  // content; the units were checked above.
  const std::string content(text::trim(reply_content(*parsed)));
  if (content.empty()) return fail(std::string(kEmptyReplyText));

  auto rows = parse_translation_reply(content, units);
  if (!rows) return std::unexpected(rows.error());
  // Reached only with a row for each unit, so a failed request or an unreadable reply leaves the
  // earlier cached rows as they were.
  if (auto saved = db::save_page_translations(db_path, request.case_id, page->page_id, lang->code, route.model, *rows);
      !saved) {
    return std::unexpected(saved.error());
  }
  // Read back so that a fresh answer has the same form as a cached one.
  auto stored = db::get_page_translations(db_path, request.case_id, page->page_id, lang->code);
  if (!stored) return std::unexpected(stored.error());
  // The record has just come out of the cache, but the caller is to see that the model was asked.
  stored->cached = false;
  return stored;
}

}  // namespace km::translate
