#pragma once
// One opened driver: created through COM exactly as hosts do (the class
// identifier doubles as the interface identifier), released at the end.
#include "DriverRegistry.h"
#include "driver/AsioTypes.h"

class DriverSession
{
public:
    DriverSession() = default;
    ~DriverSession();
    DriverSession(const DriverSession&) = delete;
    DriverSession& operator=(const DriverSession&) = delete;

    // Creates the driver object; the caller's thread must have COM initialised.
    HRESULT Create(const InstalledDriver& driver);
    // The driver's init with this program's console window as system handle.
    ASIOBool Init();

    // Lets go of the driver early (a driver tells its player goodbye when released).
    void Release();

    IASIO* Driver() const { return m_driver; }

private:
    IASIO* m_driver = nullptr;
};

// COM for the calling thread, as hosts initialise it (an apartment).
class ComApartment
{
public:
    ComApartment() : m_result(CoInitialize(nullptr)) {}
    ~ComApartment()
    {
        if (SUCCEEDED(m_result))
            CoUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    HRESULT Result() const { return m_result; }

private:
    HRESULT m_result;
};
