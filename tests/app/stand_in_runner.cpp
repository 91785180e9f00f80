// loomtide with a stand-in job runner, for the whole-app tests of the queue: a job reports that
// it is preparing and then waits until it is paused, so a test can see a busy row in the
// running launcher for as long as it needs.

#include <chrono>
#include <thread>

#include "client/app/launcher.h"
#include "client/engine/job_control.h"
#include "client/library/queue.h"

int main(int argc, char** argv) {
    lt::app::run(argc, argv,
                 [](lt::AppHost& app, lt::library::Library& library, const lt::library::Job& job,
                    std::stop_token stop) -> lt::Result<void> {
                     auto progress = lt::library::make_job_progress(library, app, job.slug);
                     progress->phase(lt::model::JobPhase::preparing, 0);
                     while (!stop.stop_requested())
                         std::this_thread::sleep_for(std::chrono::milliseconds(20));
                     return lt::fail(lt::engine::paused_error());
                 });
}
