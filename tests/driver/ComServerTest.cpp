// The server count and the COM rules of the class factory and the driver
// object, in-process against the driver library.
#include "driver/ClassFactory.h"
#include "driver/DriverIdentity.h"
#include "driver/VantorAsioDriver.h"

#include "DebugOutputCapture.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace
{
// One process-wide factory and the drivers it creates are exercised through their COM interfaces,
// watching return codes, out pointers and reference counts. Factory references and live drivers
// add up in a single server count, and CanUnloadNow answers S_OK only once it is back at 0. Since
// that count outlives each test, the fixture checks it before and after every one. Debug output
// captured around a call tells whether a driver was constructed or destroyed.
const GUID kArbitraryClass = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
// A non-null value that is never dereferenced. Put in an out pointer before a call, it tells an
// untouched pointer from one the call set to null.
void* const kSentinel = reinterpret_cast<void*>(0x5A5A5A5A);

// The factory is a singleton, so a new fixture object does not isolate the tests; only a balanced
// count does. The ASSERT in SetUp stops a test from running on top of a count left by an earlier
// one, where its absolute numbers would be wrong.
class ComServer : public testing::Test
{
protected:
    void SetUp() override
    {
        // Every test gives back what it takes; a leak anywhere shows here.
        ASSERT_EQ(Factory().ServerCount(), 0);
    }
    void TearDown() override { EXPECT_EQ(Factory().ServerCount(), 0); }

    static CVantorClassFactory& Factory() { return CVantorClassFactory::Instance(); }
};

TEST_F(ComServer, GetClassObjectServesTheOneFactoryForAnyClass)
{
    // The arbitrary and the all-zero class get the same factory: the class is not checked here,
    // only the interface is.
    for (const GUID& classId : {kDriverClassId, kArbitraryClass, GUID{}})
    {
        void* object = kSentinel;
        // ASSERT, because after a failure the pointer would not be a factory and the Release below
        // would call through it.
        ASSERT_EQ(Factory().GetClassObject(classId, IID_IClassFactory, &object), S_OK);
        EXPECT_EQ(object, static_cast<IClassFactory*>(&Factory()));
        EXPECT_EQ(Factory().ServerCount(), 1);
        EXPECT_EQ(Factory().CanUnloadNow(), S_FALSE);
        EXPECT_EQ(static_cast<IClassFactory*>(object)->Release(), 0u);
        EXPECT_EQ(Factory().CanUnloadNow(), S_OK);
    }
}

TEST_F(ComServer, GetClassObjectRefusesOtherInterfacesAndNullOut)
{
    struct Case
    {
        const char* name;
        GUID iid;
    };
    // IID_IUnknown is refused here although the factory's own QueryInterface accepts it.
    const Case cases[] = {
        {"IID_IUnknown", IID_IUnknown},
        {"driver class id", kDriverClassId},
        {"IID_IDispatch", IID_IDispatch},
    };
    for (const Case& c : cases)
    {
        void* object = kSentinel;
        EXPECT_EQ(Factory().GetClassObject(kDriverClassId, c.iid, &object),
                  CLASS_E_CLASSNOTAVAILABLE)
            << c.name;
        // A refusal here nulls the out pointer, unlike QueryInterface, which leaves it as it was.
        EXPECT_EQ(object, nullptr) << c.name;
        EXPECT_EQ(Factory().ServerCount(), 0) << c.name;
    }
    EXPECT_EQ(Factory().GetClassObject(kDriverClassId, IID_IClassFactory, nullptr), E_POINTER);
    EXPECT_EQ(Factory().ServerCount(), 0);
}

TEST_F(ComServer, FactoryQueryInterfaceCountsOnTheServer)
{
    IClassFactory& factory = Factory();
    for (const GUID& iid : {IID_IUnknown, IID_IClassFactory})
    {
        void* object = kSentinel;
        ASSERT_EQ(factory.QueryInterface(iid, &object), S_OK);
        EXPECT_EQ(object, &factory);
        EXPECT_EQ(Factory().ServerCount(), 1);
        // Each successful query took a reference, so it is given back before the next round
        // expects a count of 1 again.
        factory.Release();
    }
    for (const GUID& iid : {IID_IDispatch, kDriverClassId})
    {
        void* object = kSentinel;
        EXPECT_EQ(factory.QueryInterface(iid, &object), E_NOINTERFACE);
        EXPECT_EQ(object, kSentinel) << "the out value is left as it was";
    }
    EXPECT_EQ(factory.QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    // Returning 1 for the first AddRef also shows that the refused queries above took no
    // reference. The returned values are the server count itself, as the factory keeps no separate
    // one.
    EXPECT_EQ(factory.AddRef(), 1u);
    EXPECT_EQ(factory.AddRef(), 2u);
    EXPECT_EQ(factory.Release(), 1u);
    EXPECT_EQ(factory.Release(), 0u);
}

TEST_F(ComServer, LockServerChangesNothing)
{
    void* object = nullptr;
    ASSERT_EQ(Factory().GetClassObject(kDriverClassId, IID_IClassFactory, &object), S_OK);
    auto* factory = static_cast<IClassFactory*>(object);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    // The 1 is the reference from GetClassObject; the lock added nothing, so a host cannot keep
    // the server loaded by LockServer alone.
    EXPECT_EQ(Factory().ServerCount(), 1);
    factory->Release();
    EXPECT_EQ(Factory().CanUnloadNow(), S_OK);
    // An unlock without a matching lock must not push the count below 0.
    EXPECT_EQ(Factory().LockServer(FALSE), S_OK);
    EXPECT_EQ(Factory().ServerCount(), 0);
}

TEST_F(ComServer, CreateInstanceOnlyForTheDriverClassIdentifier)
{
    struct Case
    {
        const char* name;
        GUID iid;
    };
    const Case cases[] = {
        {"IID_IUnknown", IID_IUnknown},
        {"IID_IClassFactory", IID_IClassFactory},
        {"arbitrary", kArbitraryClass},
    };
    // Has to exist before the calls, as construction is detected by the line a driver's
    // constructor writes.
    DebugOutputCapture capture;
    for (const Case& c : cases)
    {
        void* object = kSentinel;
        // The driver's class identifier is expected in the interface argument, so even
        // IID_IUnknown fails.
        EXPECT_EQ(Factory().CreateInstance(nullptr, c.iid, &object), E_NOINTERFACE) << c.name;
        EXPECT_EQ(object, nullptr) << c.name;
        EXPECT_EQ(Factory().ServerCount(), 0) << c.name;
    }
    EXPECT_TRUE(capture.Lines().empty()) << "no driver object was constructed";
    EXPECT_EQ(Factory().CreateInstance(nullptr, kDriverClassId, nullptr), E_POINTER);
    EXPECT_EQ(Factory().ServerCount(), 0);
}

TEST_F(ComServer, CreatedDriverHoldsOneReferenceAndOneServerCount)
{
    DebugOutputCapture capture;
    void* object = nullptr;
    // The outer object is not examined.
    IUnknown* outer = reinterpret_cast<IUnknown*>(kSentinel);
    ASSERT_EQ(Factory().CreateInstance(outer, kDriverClassId, &object), S_OK);
    ASSERT_NE(object, nullptr);
    auto* asio = static_cast<IASIO*>(object);
    // The void pointer holds an IASIO pointer, so it is cast to that type first and only then down
    // to the driver; a direct cast could give a wrong address.
    EXPECT_EQ(static_cast<CVantorASIODriver*>(asio)->ReferenceCount(), 1);
    EXPECT_EQ(Factory().ServerCount(), 1);
    EXPECT_EQ(Factory().CanUnloadNow(), S_FALSE);
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"CVantorASIODriver"});

    // Drops the constructor's line, so the first line read below can only come from the release.
    capture.Clear();
    // The last reference: the driver destroys itself here and the pointer must not be used
    // afterwards.
    EXPECT_EQ(asio->Release(), 0u);
    EXPECT_EQ(Factory().ServerCount(), 0);
    EXPECT_EQ(Factory().CanUnloadNow(), S_OK);
    // Guards front(), which is undefined on an empty vector. Only the first line is compared, so
    // the destructor may write more.
    ASSERT_FALSE(capture.Lines().empty());
    EXPECT_EQ(capture.Lines().front(), "~CVantorASIODriver");
}

TEST_F(ComServer, ServerCountAddsFactoryReferencesAndDrivers)
{
    void* first = nullptr;
    void* second = nullptr;
    void* factoryObject = nullptr;
    ASSERT_EQ(Factory().GetClassObject(kArbitraryClass, IID_IClassFactory, &factoryObject), S_OK);
    auto* factory = static_cast<IClassFactory*>(factoryObject);
    ASSERT_EQ(factory->CreateInstance(nullptr, kDriverClassId, &first), S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, kDriverClassId, &second), S_OK);
    EXPECT_NE(first, second);
    // One factory reference plus two drivers.
    EXPECT_EQ(Factory().ServerCount(), 3);
    // The host gives the factory back first; the drivers keep the DLL loaded.
    factory->Release();
    EXPECT_EQ(Factory().CanUnloadNow(), S_FALSE);
    static_cast<IASIO*>(first)->Release();
    EXPECT_EQ(Factory().ServerCount(), 1);
    static_cast<IASIO*>(second)->Release();
    EXPECT_EQ(Factory().CanUnloadNow(), S_OK);
}

TEST_F(ComServer, DriverQueryInterfaceAnswersUnknownAndClassIdentifier)
{
    auto* driver = new CVantorASIODriver();
    // A driver made with new starts at 0 references, while CreateInstance hands it out with 1.
    // Without this call the Release in the loop would drop the count to 0 and destroy the driver.
    driver->AddRef();
    for (const GUID& iid : {IID_IUnknown, kDriverClassId})
    {
        void* object = kSentinel;
        ASSERT_EQ(driver->QueryInterface(iid, &object), S_OK);
        EXPECT_EQ(object, static_cast<IASIO*>(driver));
        EXPECT_EQ(driver->ReferenceCount(), 2);
        driver->Release();
    }
    for (const GUID& iid : {IID_IClassFactory, IID_IDispatch, kArbitraryClass})
    {
        void* object = kSentinel;
        EXPECT_EQ(driver->QueryInterface(iid, &object), E_NOINTERFACE);
        EXPECT_EQ(object, kSentinel) << "the out value is left untouched";
        EXPECT_EQ(driver->ReferenceCount(), 1);
    }
    EXPECT_EQ(driver->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(driver->AddRef(), 2u);
    EXPECT_EQ(driver->Release(), 1u);
    // A driver made directly counts on the server as well, and as one, however many references it
    // has had.
    EXPECT_EQ(Factory().ServerCount(), 1);
    EXPECT_EQ(driver->Release(), 0u);
}

TEST_F(ComServer, ReferenceCountsSurviveConcurrentHostThreads)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    auto* driver = new CVantorASIODriver();
    // This reference is held throughout, so the threads' releases never reach 0 and cannot destroy
    // the driver while others use it.
    driver->AddRef();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([driver] {
            IClassFactory& factory = CVantorClassFactory::Instance();
            for (int i = 0; i < kRounds; ++i)
            {
                // Each thread releases only what it has just added. After 4 * 20000 pairs on both
                // objects the counts must be back where they began; an update lost between threads
                // would leave them off.
                driver->AddRef();
                factory.AddRef();
                driver->Release();
                factory.Release();
            }
        });
    // All threads must have ended before the counts are read, or references still in flight would
    // be included.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(driver->ReferenceCount(), 1);
    EXPECT_EQ(Factory().ServerCount(), 1);
    // Gives up the last reference, which takes the server count to the 0 that TearDown expects.
    driver->Release();
}
} // namespace
