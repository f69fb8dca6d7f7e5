// Records of the settings and compute-profile commands: the settings patch
// with the lawyer's card inside it, the profile editor's form and the
// connection test's request. The records are declared by their consumers
// (state, sidecar); this file fixes only how they decode from the front end.
#pragma once

#include <string>

#include "util/record/args.h"
#include "sidecar/model_probe.h"
#include "state/profile_ops.h"
#include "state/settings.h"
#include "state/settings_patch.h"

// Every card field may be left out (empty text); null is refused.
template <>
struct km::args::RecordTraits<km::state::LawyerProfile> {
  static const RecordSpec<km::state::LawyerProfile>& spec();
};

// Every key optional; null means absent; the array form has all 34 positions.
template <>
struct km::args::RecordTraits<km::state::UpdateSettingsPayload> {
  static const RecordSpec<km::state::UpdateSettingsPayload>& spec();
};

// `name`, `mode`, `provider`, `base_url` and `vlm_model` required, in that order.
template <>
struct km::args::RecordTraits<km::state::UpsertProfilePayload> {
  static const RecordSpec<km::state::UpsertProfilePayload>& spec();
};

// `base_url` and `vlm_model` required.
template <>
struct km::args::RecordTraits<km::sidecar::TestProfileRequest> {
  static const RecordSpec<km::sidecar::TestProfileRequest>& spec();
};
