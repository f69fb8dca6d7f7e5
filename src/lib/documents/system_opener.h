// The built DocumentOpener: finds a document's original with the folder
// code and hands it to the desktop's opener program.
#pragma once

#include <filesystem>
#include <memory>

#include "lib/documents/document_ports.h"

namespace km::lib {

// Returns an opener that resolves the original and starts `program` on its
// canonical path without waiting.
std::shared_ptr<DocumentOpener> make_system_document_opener(std::filesystem::path program);

}  // namespace km::lib
