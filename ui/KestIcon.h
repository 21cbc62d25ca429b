// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The program's icon (resource 128), in every size the resources hold.

#include <QIcon>

QIcon KestIcon();
