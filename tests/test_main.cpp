#include <gtest/gtest.h>

#include <QCoreApplication>

// Qt's host lookup and socket classes want an application object; the tests
// never run its event loop.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
