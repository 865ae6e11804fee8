/*
 * Renders the login form; the request parameter is unnamed, so nothing in it can affect the page.
 */
#include "login/login_page.h"

#include "renders/render.h"

namespace login {

void LoginPage(http::ResponseWriter& w, http::Request&) {
  renders::renderTemplate(w, "login", renders::NoData());
}

}  // namespace login
