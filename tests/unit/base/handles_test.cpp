#include <gtest/gtest.h>
#include <vector>
#include "loader/base/errors.h"
#include "loader/base/handles.h"
#include "loader/platform/sim/simtest.h"

namespace {
struct Obj { HandleHeader h; int closes; };
std::vector<Obj*> g_closed;

int CloseAndUnlink(HandleHeader* h) {
  Obj* o = reinterpret_cast<Obj*>(h);
  ++o->closes;
  g_closed.push_back(o);
  UnlinkHandle(h);
  return 1;
}
int CloseFailing(HandleHeader* h) {
  ++reinterpret_cast<Obj*>(h)->closes;
  return 0;
}

class Handles : public ::testing::Test {
 protected:
  void SetUp() override {
    SimInit();
    HandleListInit();
    g_closed.clear();
  }
  void ExpectConsistent() {
    HandleList& l = SystemHandles();
    uint32_t n = 0;
    HandleHeader* prev = nullptr;
    for (HandleHeader* h = l.head; h; h = h->next, ++n) {
      EXPECT_EQ(h->prev, prev);
      EXPECT_EQ(h->list, &l);
      prev = h;
    }
    EXPECT_EQ(l.tail, prev);
    EXPECT_EQ(l.count, n);
  }
};
}  // namespace

TEST_F(Handles, RegisterAppendsAtTheTailWithOwner) {
  Obj a{}, b{};
  RegisterHandle(&a.h, HANDLE_FILE, CloseAndUnlink);
  SimSetSs(0x38);
  RegisterHandle(&b.h, HANDLE_SEARCH, CloseAndUnlink);
  SimSetSs(0x10);
  EXPECT_EQ(SystemHandles().head, &a.h);
  EXPECT_EQ(SystemHandles().tail, &b.h);
  EXPECT_EQ(a.h.module_owned, 0u);
  EXPECT_EQ(b.h.module_owned, 1u);
  EXPECT_EQ(b.h.kind, uint32_t(HANDLE_SEARCH));
  ExpectConsistent();
}

TEST_F(Handles, ClosingTwoHandlesLeavesTheListConsistent) {
  Obj o[4] = {};
  for (auto& x : o) RegisterHandle(&x.h, HANDLE_FILE, CloseAndUnlink);
  EXPECT_EQ(CloseHandle(&o[1].h), 1);
  EXPECT_EQ(CloseHandle(&o[3].h), 1);
  EXPECT_EQ(SystemHandles().count, 2u);
  EXPECT_EQ(o[1].h.list, nullptr);
  EXPECT_EQ(o[1].h.next, nullptr);
  ExpectConsistent();
}

TEST_F(Handles, CloseHandleRefusesNullAndHandlesWithoutCloseOperation) {
  Obj a{};
  RegisterHandle(&a.h, HANDLE_FILE, nullptr);
  SetLastError(0);
  EXPECT_EQ(CloseHandle(nullptr), 0);
  EXPECT_EQ(GetLastError(), 37u);
  SetLastError(0);
  EXPECT_EQ(CloseHandle(&a.h), 0);
  EXPECT_EQ(GetLastError(), 37u);
  EXPECT_EQ(SystemHandles().count, 1u);
}

TEST_F(Handles, AFailedCloseIsStillUnlinkedByCloseHandle) {
  Obj a{}, b{};
  RegisterHandle(&a.h, HANDLE_FILE, CloseFailing);
  RegisterHandle(&b.h, HANDLE_FILE, CloseAndUnlink);
  EXPECT_EQ(CloseHandle(&a.h), 1);
  EXPECT_EQ(a.closes, 1);
  EXPECT_EQ(a.h.list, nullptr);
  ExpectConsistent();
  EXPECT_EQ(SystemHandles().count, 1u);
}

TEST_F(Handles, ModuleHandlesAreClosedAndLoaderHandlesSurvive) {
  Obj o[5] = {};
  for (int i = 0; i < 5; ++i) {
    SimSetSs(i % 2 ? 0x38 : 0x10);
    RegisterHandle(&o[i].h, HANDLE_FILE, CloseAndUnlink);
  }
  SimSetSs(0x10);
  CloseModuleHandles();
  EXPECT_EQ(g_closed.size(), 2u);
  EXPECT_EQ(g_closed[0], &o[1]);
  EXPECT_EQ(g_closed[1], &o[3]);
  EXPECT_EQ(SystemHandles().count, 3u);
  for (HandleHeader* h = SystemHandles().head; h; h = h->next) EXPECT_EQ(h->module_owned, 0u);
  ExpectConsistent();
}
