/*
 * Answers file dialogs from prepared queues, and lets a worker thread wait for a save dialog that
 * runs on the main thread. The scripted backend records a request and pairs it with the oldest
 * prepared answer under one mutex, which the push methods and the snapshot getters also take. The
 * blocking save takes the backend from application state, queues the call to the main thread and
 * gets the result back through a promise and its future.
 */
#include "framework/components/dialog_backend.h"

#include <future>

#include "framework/app_core.h"

namespace framework::components {

void ScriptedDialogBackend::push_open(OpenResult answer) {
  std::lock_guard lock(mutex_);
  open_answers_.push_back(std::move(answer));
}

void ScriptedDialogBackend::push_save(SaveResult answer) {
  std::lock_guard lock(mutex_);
  save_answers_.push_back(std::move(answer));
}

namespace {
// Records the request and takes the oldest answer, or `fallback` when none is queued.
template <class Options, class Answer>
Answer take(std::mutex& mutex, std::vector<Options>& seen, const Options& options,
            std::deque<Answer>& answers, Answer fallback) {
  std::lock_guard lock(mutex);
  seen.push_back(options);
  if (answers.empty()) return fallback;
  Answer answer = std::move(answers.front());
  answers.pop_front();
  return answer;
}
}  // namespace

void ScriptedDialogBackend::open(const OpenDialogOptions& options,
                                 std::function<void(OpenResult)> done) {
  // `take` returns, and so releases the mutex, before `done` runs; a callback may therefore push
  // answers or open another dialog without deadlocking. The fallback is a success holding an empty
  // list, which reads as cancelled, not as an error.
  done(take(mutex_, opened_, options, open_answers_, OpenResult(std::vector<std::string>{})));
}

void ScriptedDialogBackend::save(const SaveDialogOptions& options,
                                 std::function<void(SaveResult)> done) {
  done(take(mutex_, saved_, options, save_answers_, SaveResult(std::optional<std::string>{})));
}

std::vector<OpenDialogOptions> ScriptedDialogBackend::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<SaveDialogOptions> ScriptedDialogBackend::saved() const {
  std::lock_guard lock(mutex_);
  return saved_;
}

SaveResult save_file_blocking(const AppHandle& app, SaveDialogOptions options) {
  auto* state = app.try_state<DialogBackendState>();
  if (!state || !state->backend) return std::unexpected("no dialog component is added");
  if (app.core() && app.core()->on_main_thread())
    return std::unexpected("a save dialog cannot be awaited on the main thread");
  auto backend = state->backend;
  // Shared because the callback is stored in a std::function, which needs a copyable callable, and
  // a std::promise can only be moved.
  auto promise = std::make_shared<std::promise<SaveResult>>();
  auto answer = promise->get_future();
  bool queued = app.run_on_main_thread([backend, promise, options = std::move(options)] {
    backend->save(options, [promise](SaveResult r) { promise->set_value(std::move(r)); });
  });
  if (!queued) return std::unexpected("the event loop takes no more work");
  try {
    return answer.get();
  } catch (const std::future_error&) {  // the loop dropped the work as it ended
    return std::unexpected("the save dialog was closed with the application");
  }
}

}  // namespace framework::components
