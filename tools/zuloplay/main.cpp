// SPDX-License-Identifier: MIT
// zuloplay: plays a sound file through zuloton-pw, using only the library's
// public interface, as a host would. See --help.
#include "exit_status.h"
#include "library_output.h"
#include "options.h"
#include "player.h"
#include "sink_list.h"
#include "stop_signal.h"
#include "user_controls.h"

int main(int argc, char **argv)
{
    install_stop_handlers();
    install_control_handlers();
    Options o;
    int status = exit_played;
    if (!parse_options(argc, argv, o, status))
        return status;
    if (o.quiet)
        hide_library_lines();
    if (o.list_sinks)
        return list_sinks();
    return o.tone ? play_tone(o) : play_file(o);
}
