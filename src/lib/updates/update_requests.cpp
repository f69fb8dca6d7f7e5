// The reader of the release description from the signed bytes.
#include "lib/updates/update_requests.h"

#include "util/record/args_extra.h"

namespace km::lib {

Result<ReleaseManifestPayload> payload_from_signed_bytes(std::string_view bytes) {
  return args::read_text<ReleaseManifestPayload>(bytes);
}

}  // namespace km::lib
