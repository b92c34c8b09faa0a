// A process that ends while an edited image's thumbnail is being developed
// (a browser window outliving the event loop, as at the end of a run) ends
// cleanly: the work is waited for before the engines' statics go. The test
// leaves the model and its develop running on purpose; a crash would come
// after the last test, at exit, and fail the run.

#include "../document/DocumentSandbox.h"
#include "OffscreenQtMain.h"
#include "TestSupport.h"
#include "browser/window/BrowserDataSource.h"
#include "document/MultiDataStore.h"

#include <QTest>
#include <filesystem>
#include <gtest/gtest.h>

using namespace orvanta;
namespace fs = std::filesystem;

TEST(ThumbnailWork, ADevelopRunningAtExitIsWaitedFor) {
    ASSERT_TRUE(test::sandboxDocumentFolders());
    const auto data = test::testDataDir();
    if (!data) GTEST_SKIP() << "test data absent (ORVANTA_TESTDATA)";
    const auto big = std::optional<std::string>(*data + "/bench/synth_24mp.dng");
    const std::string folder = test::documentSandbox().file("exit-browse");
    fs::create_directories(folder);
    const std::string raw = folder + "/big.dng";
    fs::copy_file(*big, raw, fs::copy_options::overwrite_existing);
    auto *stores = MultiDataStore::sharedMultiDataStore();
    const Dictionary entry =
        stores->serializeToPList(Dictionary{{"Orvanta_UUID", raw}, {"Orvanta_Filter_inputEV", 0.5f}});
    ASSERT_TRUE(stores->dataStoreForStore(kCatalogStoreName)->addItem(&entry));

    auto *model = new BrowserDataSource; // never deleted: it outlives the test
    model->setPath(folder, {});
    ASSERT_EQ(model->rowCount(), 1);
    model->data(model->index(0), Qt::DecorationRole);
    // The preview comes first; the develop (seconds for 24 megapixels) is
    // still running when the process ends.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->thumbnailsMade() == 1; }, 30000));
    EXPECT_EQ(model->thumbnailsDeveloped(), 0u);
}

ORVANTA_OFFSCREEN_QT_TEST_MAIN()
