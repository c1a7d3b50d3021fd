// The Winsock functions network ports use, looked up in ws2_32.dll the first
// time a network port opens. A host that only opens COM ports never loads
// the socket library, and the module's import table names none of it.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

namespace tev::platform {

struct WinsockFunctions {
    int(WSAAPI* startup)(WORD, LPWSADATA);
    SOCKET(WSAAPI* socket)(int, int, int);
    int(WSAAPI* connect)(SOCKET, const sockaddr*, int);
    int(WSAAPI* recv)(SOCKET, char*, int, int);
    int(WSAAPI* send)(SOCKET, const char*, int, int);
    int(WSAAPI* closesocket)(SOCKET);
    int(WSAAPI* setsockopt)(SOCKET, int, int, const char*, int);
    int(WSAAPI* lastError)();
    int(WSAAPI* eventSelect)(SOCKET, WSAEVENT, long);
    int(WSAAPI* enumNetworkEvents)(SOCKET, WSAEVENT, LPWSANETWORKEVENTS);
    int(WSAAPI* ioctl)(SOCKET, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPWSAOVERLAPPED,
                       LPWSAOVERLAPPED_COMPLETION_ROUTINE);
    // Windows XP and later; before it only IPv4 names resolve (below).
    int(WSAAPI* getaddrinfo)(const char*, const char*, const ADDRINFOA*, ADDRINFOA**);
    void(WSAAPI* freeaddrinfo)(ADDRINFOA*);
    hostent*(WSAAPI* gethostbyname)(const char*);
    unsigned long(WSAAPI* inetAddr)(const char*);
};

// The functions, with Winsock started; null when ws2_32.dll or one of the
// functions every Windows since NT 4 has is missing, or WSAStartup failed
// (*error says why). Loaded once and kept for the life of the process:
// unloading it again would be a FreeLibrary from DllMain.
const WinsockFunctions* Winsock(DWORD* error);

}  // namespace tev::platform
