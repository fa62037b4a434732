#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/base/dispatch.h"
#include "platform/base/run_loop.h"

// A queue whose tasks run on the fuzzing thread: sync ones at once, async ones when the harness
// drains the queues. Every queue alive is listed, so that a harness can drain them all after each
// step instead of giving each window threads of its own.
class InlineQueue : public qelp::Queue {
public:
    InlineQueue() : Queue("fuzz", std::make_shared<qelp::RunLoop>()) { Live().push_back(this); }
    // Runs what was submitted, as a serial queue's end does.
    ~InlineQueue() override {
        m_loop->processPending();
        auto& live = Live();
        live.erase(std::find(live.begin(), live.end(), this));
    }
    bool isCurrent() const override { return true; }

    // Runs the pending tasks of every queue; a task may make or end queues meanwhile.
    static void DrainAll() {
        auto& live = Live();
        for (size_t i = 0; i < live.size(); ++i)
            live[i]->m_loop->processPending();
    }

private:
    static std::vector<InlineQueue*>& Live() {
        static std::vector<InlineQueue*> live;
        return live;
    }
};
