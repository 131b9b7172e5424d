// How the exported model and view-model functions reach kevda's state, which
// lives on kevda's main looper: a synchronous export runs its work there and
// waits for the answer (inline when it already runs there); an asynchronous
// one posts it and returns. Nothing posted here ever waits for the host.
//
// Before the loopers exist (and after they are gone) there is no second
// thread that could touch the state: the work then runs on the caller.
#pragma once

#include <optional>
#include <utility>

#include "base/callback.h"
#include "base/location.h"

namespace tv {

// Runs `work` on the main looper and blocks until it has run. False (logged)
// when the looper dropped it unrun because it is shutting down.
bool RunOnMainLooperAndWait(const base::Location& from, base::OnceClosure work);

// Queues `work` on the main looper (runs it inline without loopers). A
// looper that is shutting down drops it unrun, which frees what it holds.
void PostToMainLooper(const base::Location& from, base::OnceClosure work);

// The answer of `work` run on the main looper, or `refused` when it did not
// run there.
template <typename R, typename F>
R CallOnMainLooper(const base::Location& from, F&& work, R refused) {
  std::optional<R> answer;
  RunOnMainLooperAndWait(from, [&answer, &work]() { answer.emplace(work()); });
  return answer ? std::move(*answer) : std::move(refused);
}

}  // namespace tv
