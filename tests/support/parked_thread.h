#pragma once

// A thread of the code under test that does some work and then does not come back to it for a long
// time, as a request thread of the service that waits for a request that may never come.

#include <functional>
#include <future>
#include <thread>

namespace test_support
{

// Runs the work on a thread of its own and returns once it is done; the thread then stays parked
// until the object is destroyed, also when the test fails before that.
class ParkedThread
{
public:
    explicit ParkedThread(std::function<void()> work)
        : thread_(
              [this, work = std::move(work)]
              {
                  try
                  {
                      work();
                  }
                  catch (...)
                  {
                  }
                  done_.set_value();
                  released_.get_future().wait();
              })
    {
        done_.get_future().wait();
    }

    ~ParkedThread()
    {
        released_.set_value();
        thread_.join();
    }

    ParkedThread(const ParkedThread&) = delete;
    ParkedThread& operator=(const ParkedThread&) = delete;

private:
    std::promise<void> done_;
    std::promise<void> released_;
    std::thread thread_;
};

} // namespace test_support
