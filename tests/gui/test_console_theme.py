# SPDX-License-Identifier: Apache-2.0
"""The theme chosen from the menu: applied at once, kept, applied again at the next start."""
from gui_driver import extents, pixel, read_setting

DARK = (25, 25, 25)
NAVY = (19, 33, 60)


def probe_main_screen(run, shot):
    """Colours of the frame's surface, of the corner around the Exit button and of its face."""
    fx, fy, fw, fh = extents(run.frame())
    bx, by, bw, bh = extents(run.find("push button", "Exit"))
    return {"frame": pixel(shot, fx + 60, fy + 200), "corner": pixel(shot, bx + 1, by + 1),
            "face": pixel(shot, bx + bw // 2, by + 3)}


def test_dark_mode_from_the_menu_is_applied_kept_and_restored(console, shots):
    run = console()
    title = run.frame().name
    light = probe_main_screen(run, shots.take("light"))
    assert light["face"] == NAVY and light["frame"] != DARK
    assert run.window_icon_pixel(title, 128, 20) == NAVY

    run.choose_menu("VELKORcon", "Appearance", "Dark Mode")
    dark = probe_main_screen(run, shots.take_until("dark", lambda shot: probe_main_screen(run, shot)["frame"] == DARK))
    assert dark == {"frame": DARK, "corner": DARK, "face": (255, 255, 255)}
    assert read_setting(console.config, "general", "theme_option") == "dark"
    assert run.window_icon_pixel(title, 128, 20) == DARK
    assert "Dark Mode   <" in run.menu_item_names()

    # Twice gives the same screen.
    run.choose_menu("VELKORcon", "Appearance", "Dark Mode   <")
    assert probe_main_screen(run, shots.take("dark-again")) == dark
    run.kill()

    run = console()
    run.frame()
    restarted = shots.take_until("dark-after-restart", lambda shot: probe_main_screen(run, shot)["frame"] == DARK)
    assert probe_main_screen(run, restarted) == dark
    assert "Dark Mode   <" in run.menu_item_names()

    run.choose_menu("VELKORcon", "Appearance", "Light Mode")
    again = shots.take_until("light-again", lambda shot: probe_main_screen(run, shot)["frame"] != DARK)
    assert probe_main_screen(run, again) == light
    assert read_setting(console.config, "general", "theme_option") == "light"
    assert "Light Mode  <" in run.menu_item_names()


def test_system_follows_the_dark_gtk_theme(console, shots):
    run = console(env={"GTK_THEME": "Adwaita:dark"})
    run.frame()
    run.choose_menu("VELKORcon", "Appearance", "System")
    probe = probe_main_screen(run, shots.take_until("system-dark",
                                                    lambda shot: probe_main_screen(run, shot)["frame"] == DARK))
    assert probe["frame"] == DARK and probe["corner"] == DARK
    names = run.menu_item_names()
    assert "System      <" in names and "Dark Mode" in names and "Light Mode" in names
    assert read_setting(console.config, "general", "theme_option") == "system"


def test_a_stored_option_in_other_case_is_light(console, shots):
    from gui_driver import write_settings
    write_settings(console.config, "[general]\ntheme_option=Dark\n")
    run = console()
    run.frame()
    probe = probe_main_screen(run, shots.take("capital-dark-is-light"))
    assert probe["face"] == NAVY and probe["frame"] != DARK


def dark(rgb):
    return max(rgb) < 100


def test_dark_mode_recolours_the_menu_bar_status_bar_and_message_boxes(console, shots):
    run = console()
    fx, fy, fw, fh = extents(run.frame())
    menu = run.find("menu", "VELKORcon")
    mx, my, mw, mh = extents(menu)
    light = shots.take("light")
    assert not dark(pixel(light, mx + mw + 40, my + mh // 2)), "menu bar"
    assert not dark(pixel(light, fx + 8, fy + fh - 6)), "status bar"

    run.choose_menu("VELKORcon", "Appearance", "Dark Mode")
    # The bar beside the last menu title, and the status line's left end:
    # repainted once the theme's change reaches them.
    shot = shots.take_until("dark", lambda shot: dark(pixel(shot, mx + mw + 40, my + mh // 2))
                            and dark(pixel(shot, fx + 8, fy + fh - 6)))
    assert dark(pixel(shot, mx + mw + 40, my + mh // 2)), pixel(shot, mx + mw + 40, my + mh // 2)
    assert dark(pixel(shot, fx + 8, fy + fh - 6)), pixel(shot, fx + 8, fy + fh - 6)

    # A message box of the console (the exit question) in the dark variant.
    run.click(run.find("push button", "Exit"))
    box = run.window("Exit")
    bx, by, bw, bh = extents(box)
    shot = shots.take_until("dark-message-box", lambda shot: dark(pixel(shot, bx + 10, by + bh // 2)))
    assert dark(pixel(shot, bx + 10, by + bh // 2)), pixel(shot, bx + 10, by + bh // 2)
    run.answer_dialog("Exit", "Cancel")

    run.choose_menu("VELKORcon", "Appearance", "Light Mode")
    shot = shots.take_until("light-again", lambda shot: not dark(pixel(shot, mx + mw + 40, my + mh // 2)))
    assert not dark(pixel(shot, mx + mw + 40, my + mh // 2))
