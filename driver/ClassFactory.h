#pragma once
// The DLL's one class factory. Its reference count is the DLL's server count
// (driver/ServerCount.h), which is at once the DLL's lock count and the
// number of live driver objects.
// The factory is the class-factory part of the DLL's application object
// (CVantorASIODriverApp), which has static storage: it is never allocated or
// freed.
#include <windows.h>
#include <unknwn.h>

class CVantorClassFactory : public IClassFactory
{
public:
    // The application object's factory part (defined with that object, in
    // VantorAsioDriverApp.cpp: the factory knows nothing of what holds it).
    static CVantorClassFactory& Instance();

    // IUnknown: reference counting is the server count.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IClassFactory. CreateInstance takes the driver class identifier as the
    // interface identifier (that is how ASIO hosts ask); anything else,
    // IID_IUnknown included, is E_NOINTERFACE. LockServer changes nothing: the
    // server count alone governs the DLL's lifetime.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

    // What DllGetClassObject answers. The class identifier is not examined:
    // the DLL serves one class, and the registry only leads hosts here for it.
    HRESULT GetClassObject(REFCLSID classId, REFIID iid, void** out);
    // What DllCanUnloadNow answers: S_OK only when the server count is 0.
    HRESULT CanUnloadNow() const;

    // The server count (driver objects hold one each, from their constructor
    // to their destructor).
    LONG IncrementServerCount();
    LONG DecrementServerCount();
    LONG ServerCount() const;

    CVantorClassFactory(const CVantorClassFactory&) = delete;
    CVantorClassFactory& operator=(const CVantorClassFactory&) = delete;

protected:
    constexpr CVantorClassFactory() = default;
    ~CVantorClassFactory() = default;
};
