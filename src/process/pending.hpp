// pending.hpp - entry points of the modules the start-up calls into.
#pragma once

struct node_info;

void protocol(int sock, node_info* node);
