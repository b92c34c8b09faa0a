// A process that ends while a display render loop runs ends cleanly: the
// running cycle is waited for and nothing after it starts. A program of its
// own, since stopping the rendering holds for the rest of the process.

#include "RenderPipelineSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace orvanta;
using namespace orvanta::test;

// At the end of the process the running cycle is waited for and the change
// behind it is not rendered: nothing runs into the exit handlers. (The test
// stops rendering for its whole process, which runs this test alone.)
TEST(RenderPipeline, RenderingStopsBeforeExit) {
    HeldInACycle held(600, 400, Dictionary{{"Orvanta_Filter_inputRadius", 1.5f}});
    auto &[pipeline, rec, settings, gate] = held;
    const int runs = pipeline->chainRunCount();
    settings.set("Orvanta_ArtifactFilter", 0.4f);
    pipeline->invalidateImageStage(Keys{"Orvanta_ArtifactFilter"}, settings, kWholeImage);

    std::atomic<bool> stopped{false};
    std::thread exiting([&] {
        ThreadedImageEngine::stopRenderingBeforeExit();
        stopped = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(stopped.load()) << "returned while a cycle was still running";
    gate.release();
    exiting.join();
    EXPECT_FALSE(pipeline->isRunning());
    EXPECT_EQ(pipeline->chainRunCount(), runs) << "the change behind it was rendered";
    pipeline->invalidateImageStage(Keys{"Orvanta_Filter_inputEV"}, settings, kWholeImage);
    EXPECT_EQ(settle(*rec, 2).starts, 2) << "a loop started after the stop";
}
