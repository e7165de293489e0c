// Includes of the recording fake Direct3D 12 (the RPC headers before d3d12.h, which otherwise asks
// for a newer rpcndr.h than mingw's).
#pragma once

#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>
#include <d3dcommon.h>
