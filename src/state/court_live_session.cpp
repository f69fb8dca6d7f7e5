// The live session's status and its stop.
#include "state/court_live_session.h"

namespace km::state {

// Stopping and destruction share one path, which ends the worker, resets the live flags and
// reports the result through the same status reader.
CourtLiveSession::~CourtLiveSession() {
  if (worker) (void)stop_live_worker(*this);
}

CourtLiveSession new_court_live_session() { return CourtLiveSession{}; }

CourtLiveSessionStatus live_session_status(const CourtLiveSession& s) {
  CourtLiveSessionStatus st;
  // A session marked running without a worker still counts as running.
  st.running = s.running && (!s.worker || s.worker->alive());
  st.mic_paused = s.mic_paused && s.mic_paused->load();
  st.device_name = s.device_name;
  st.llm_enabled = s.llm_endpoint.has_value();
  st.llm_endpoint = s.llm_endpoint;
  st.session_mode = s.session_mode;
  st.recording_wav_path = s.recording_wav_path;
  st.recorded_bytes = s.recorded_bytes ? s.recorded_bytes->load() : 0;
  return st;
}

CourtLiveSessionStatus stop_live_worker(CourtLiveSession& session) {
  // Moving the handle out first leaves the session without a worker, so a repeated stop or the
  // destructor finds nothing to end.
  if (std::unique_ptr<LiveWorker> worker = std::move(session.worker)) worker->stop();
  session.running = false;
  if (session.mic_paused) session.mic_paused->store(false);
  session.llm_endpoint.reset();
  return live_session_status(session);
}

}  // namespace km::state
