#include "foundation/VnMessagePump.h"

#include "foundation/LoadedTools.h"
#include "foundation/ToolsInterface.h"

void PumpWindowMessages(HWND window, UINT lastMessage, const volatile uint8_t* stopFlag)
{
    IVnTools* tools = VnLoadedTools();
    IVnMessageDispatcher* dispatcher = tools ? tools->GetMessageDispatcher() : nullptr;
    MSG message;
    while ((!stopFlag || *stopFlag == 0) &&
           PeekMessageW(&message, window, 0, lastMessage, PM_REMOVE))
    {
        if (dispatcher)
        {
            dispatcher->Dispatch(message);
            continue;
        }
        // Without the tools module the system dispatches. A quit request
        // belongs to the thread's own message loop: it is put back and the
        // pump ends, so the loop still sees it.
        if (message.message == WM_QUIT)
        {
            PostQuitMessage(static_cast<int>(message.wParam));
            break;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}
