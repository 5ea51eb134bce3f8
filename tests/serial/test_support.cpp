#include "test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>

namespace {

// The GUI thread of the tests is the main thread; the application object lives for
// the whole test program.
class TQtApplicationEnvironment : public testing::Environment {
  public:
    void SetUp() override { app_ = std::make_unique<QCoreApplication>(argc_, argv_); }
    void TearDown() override { app_.reset(); }

  private:
    int argc_ = 1;
    char name_[16] = "serial_tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QCoreApplication> app_;
};

[[maybe_unused]] testing::Environment* const kQtEnvironment =
    testing::AddGlobalTestEnvironment(new TQtApplicationEnvironment);

}  // namespace
