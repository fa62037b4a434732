#pragma once

// The sound target's pool of ring blocks (ring_pool.cpp). Aborts with a report when a block it
// handed out has not been released: called once the component of an input is gone, when no ring
// may be left.
void RingPoolCheckReleased();
