#pragma once

// The framework's interfaces in slot order, with their inline accessors.
#include "framework/qel_bundle.h"
#include "framework/qel_list.h"
#include "framework/qel_msg.h"
#include "framework/qel_obj.h"
#include "framework/qel_var.h"
