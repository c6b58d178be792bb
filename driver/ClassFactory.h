#pragma once
// The DLL's one class factory and the server count that decides when the DLL
// may be unloaded. The count is at once the factory's reference count, the
// DLL's lock count and the number of live driver objects:
//   server count = references held on the factory + driver objects alive.
// It changes only by interlocked increment and decrement, never under a lock.
// The factory is the class-factory part of the DLL's application object
// (CVantorASIODriverApp), which has static storage: it is never allocated or
// freed.
#include <windows.h>
#include <unknwn.h>

class CVantorClassFactory : public IClassFactory
{
public:
    // The application object's factory part.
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

    // Each driver object holds one count from its constructor to its destructor.
    LONG IncrementServerCount();
    LONG DecrementServerCount();
    LONG ServerCount() const;

    CVantorClassFactory(const CVantorClassFactory&) = delete;
    CVantorClassFactory& operator=(const CVantorClassFactory&) = delete;

protected:
    constexpr CVantorClassFactory() = default;
    ~CVantorClassFactory() = default;

private:
    mutable volatile LONG m_serverCount = 0;
};
