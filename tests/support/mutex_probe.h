#pragma once

// Whether a mutex is taken right now, as another thread sees it. Asked from a second thread, so the
// thread that may hold the mutex never tries to lock it again itself.

#include <future>
#include <mutex>

namespace test_support
{

template <typename Mutex>
inline bool held_elsewhere(Mutex& mutex)
{
    return std::async(std::launch::async,
                      [&mutex]
                      {
                          if (mutex.try_lock())
                          {
                              mutex.unlock();
                              return false;
                          }
                          return true;
                      })
        .get();
}

} // namespace test_support
