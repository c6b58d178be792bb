#include "driver/ClassFactory.h"

#include "driver/DiagnosedDriver.h"
#include "driver/DriverIdentity.h"
#include "driver/ServerCount.h"
#include "driver/VantorAsioDriver.h"

#include <new>

HRESULT STDMETHODCALLTYPE CVantorClassFactory::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr)
        return E_POINTER;
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IClassFactory))
        return E_NOINTERFACE;
    *out = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
}

ULONG STDMETHODCALLTYPE CVantorClassFactory::AddRef()
{
    return static_cast<ULONG>(IncrementServerCount());
}

ULONG STDMETHODCALLTYPE CVantorClassFactory::Release()
{
    // The factory is never destroyed; releasing only gives the count back.
    return static_cast<ULONG>(DecrementServerCount());
}

HRESULT STDMETHODCALLTYPE CVantorClassFactory::CreateInstance(IUnknown* outer, REFIID iid,
                                                              void** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(iid, kDriverClassId))
        return E_NOINTERFACE;
    // Nothing may be thrown across the COM boundary; the only possible
    // exception is running out of memory, and then no count has changed.
    CVantorASIODriver* driver = nullptr;
    try
    {
        // The object made is the logging subclass, whose overrides call the base driver and write
        // down what it answered.
        driver = new CDiagnosedASIODriver();
    }
    catch (...)
    {
        return E_OUTOFMEMORY;
    }
    // Raises the new object's reference count from 0 to 1.
    return driver->QueryInterface(iid, out);
}

HRESULT STDMETHODCALLTYPE CVantorClassFactory::LockServer(BOOL lock)
{
    return S_OK;
}

HRESULT CVantorClassFactory::GetClassObject(REFCLSID classId, REFIID iid, void** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(iid, IID_IClassFactory))
        return CLASS_E_CLASSNOTAVAILABLE;
    // Counts the reference handed out below; the caller gives it back with Release.
    IncrementServerCount();
    *out = static_cast<IClassFactory*>(this);
    return S_OK;
}

HRESULT CVantorClassFactory::CanUnloadNow() const
{
    // With the factory released and one driver alive the count is 1, giving S_FALSE.
    return ServerCount() > 0 ? S_FALSE : S_OK;
}

LONG CVantorClassFactory::IncrementServerCount()
{
    return server_count::Increment();
}

LONG CVantorClassFactory::DecrementServerCount()
{
    return server_count::Decrement();
}

LONG CVantorClassFactory::ServerCount() const
{
    return server_count::Value();
}
