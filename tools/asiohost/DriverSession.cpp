/*
 * Holds at most one COM driver object: Create fills the pointer, Init needs it, and Release, also
 * run by the destructor, gives it back.
 */
#include "DriverSession.h"

#include <objbase.h>

DriverSession::~DriverSession() { Release(); }

void DriverSession::Release()
{
    if (m_driver != nullptr)
        m_driver->Release();
    // Clearing the pointer makes a repeated Release do nothing and allows another Create.
    m_driver = nullptr;
}

HRESULT DriverSession::Create(const InstalledDriver& driver)
{
    if (m_driver != nullptr || !driver.classIdValid)
        return E_INVALIDARG;
    void* object = nullptr;
    const HRESULT result = CoCreateInstance(driver.classId, nullptr, CLSCTX_INPROC_SERVER,
                                            driver.classId, &object);
    if (SUCCEEDED(result))
        m_driver = static_cast<IASIO*>(object);
    return result;
}

ASIOBool DriverSession::Init()
{
    if (m_driver == nullptr)
        return ASIOFalse;
    return m_driver->init(GetConsoleWindow());
}
