#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "platform/base/dispatch.h"
#include "platform/base/run_loop.h"

// A queue whose tasks run on the fuzzing thread: sync ones at once, async ones when the harness
// drains the queues. Every queue alive is listed, so that a harness can drain them all after each
// step instead of giving each window threads of its own. A drain passes over the queues that got
// no work since their last pass and hold no timer: their pass would find nothing to run.
class InlineQueue : public qelp::Queue {
public:
    InlineQueue() : Queue("fuzz", std::make_shared<qelp::RunLoop>()) {
        // Called for every task posted and every timer added, on the posting thread.
        m_loop->setWakeHandler([this] { m_woken.store(true); });
        Live().push_back(this);
    }
    // Runs what was submitted, as a serial queue's end does.
    ~InlineQueue() override {
        m_loop->setWakeHandler(nullptr);
        m_loop->processPending();
        auto& live = Live();
        live.erase(std::find(live.begin(), live.end(), this));
    }
    bool isCurrent() const override { return true; }

    // Runs the pending tasks of every queue; a task may make or end queues meanwhile. A queue
    // with a timer left is passed over again next time, so that the timer fires when it is due.
    static void DrainAll() {
        auto& live = Live();
        for (size_t i = 0; i < live.size(); ++i) {
            InlineQueue* queue = live[i];
            if (!queue->m_woken.exchange(false)) continue;
            if (queue->m_loop->processPending()) queue->m_woken.store(true);
        }
    }

private:
    static std::vector<InlineQueue*>& Live() {
        static std::vector<InlineQueue*> live;
        return live;
    }

    // Set from the start: the first drain looks at a new queue whatever it holds.
    std::atomic<bool> m_woken{true};
};
