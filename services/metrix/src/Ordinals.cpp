// The fixed ordinals of the plain exports, for callers that bind them by number.
#include "metrix/metrix.h"
#include "win32/module.h"

// Callers hold these numbers, so an entry must keep its own and a new export needs an unused one.
// The zero row ends the table and must stay last. METRIXA_SetNewUID and METRIXA_KeldaError have no
// entry here.
QV_ORDINAL_TABLE = {
    {1, "METRIXA_Start"},
    {2, "METRIXA_Stop"},
    {3, "METRIXA_SetSysID"},
    {4, "METRIXA_SetSessionID"},
    {5, "METRIXA_SetUID"},
    {6, "METRIXA_SetCID"},
    {7, "METRIXA_SetClientVersion"},
    {8, "METRIXA_SetClientLang"},
    {9, "METRIXA_SetClientFont"},
    {10, "METRIXA_SysInfo"},
    {11, "METRIXA_ErrorLog"},
    {12, "METRIXA_UpdateLog"},
    {13, "METRIXA_CheckLog"},
    {14, "METRIXA_RunLog"},
    {15, "METRIXA_InterfaceLog"},
    {16, "METRIXA_UserFeedbackLog"},
    {17, "METRIXA_RunLogEx"},
    {18, "METRIXA_RunLogRqCount"},
    {19, "METRIXA_IQResponseTimeout"},
    {20, "METRIXA_ConnectTypeInfo"},
    {0, nullptr},
};
