#pragma once
// The control panel dialog's resource and control identifiers, shared by
// ControlPanel.rc and the dialog's code.
#define VN_IDD_CONTROL_PANEL 101
#define VN_IDC_RATE_LABEL 1001
#define VN_IDC_BUFFER_SIZE 1002
#define VN_IDC_LATENCY 1003
#define VN_IDC_LOG 1004
#define VN_IDC_LOG_PATH 1005
#define VN_IDC_PLAYER_FOLDER 1006
#define VN_IDC_PLAYER_STATE 1007
#define VN_IDC_VERSION 1008
