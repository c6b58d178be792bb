#include "driver/StreamWorker.h"

StreamWorker::~StreamWorker()
{
    if (IsRunning())
        Stop(kUseStopTimeout);
}

bool StreamWorker::Begin(int priority)
{
    return Start(priority, kKeepIfRunning, kMakeThread);
}

void StreamWorker::End()
{
    if (IsRunning())
        Stop(kUseStopTimeout);
}

DWORD StreamWorker::ThreadId()
{
    DWORD id = 0;
    return *GetThreadId(&id);
}

bool StreamWorker::Run()
{
    m_body.RunStream();
    return true;
}
