// SPDX-License-Identifier: GPL-2.0
// Version of the driver as reported by the load line and the version command.
#pragma once

#define VSK_VERSION_MAJOR 4
#define VSK_VERSION_MINOR 6
#define VSK_VERSION_PATCH 610
#define VSK_VERSION_BUILD 342
#define VSK_VERSION_TEXT "4.6.610 build 342"
#define VSK_DESCRIPTION "Linux Voskel Driver"
#define VSK_MODULE_NAME "vskdriver"
