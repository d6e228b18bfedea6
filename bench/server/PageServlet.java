import jakarta.servlet.http.HttpServlet;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;
import java.io.IOException;

/**
 * The page idle.sh asks Tomcat for: n numbers (the query's n, 100 when it
 * is missing or no number, as a form's field would be read), as text.
 */
public final class PageServlet extends HttpServlet {
    private static final long serialVersionUID = 1L;

    @Override
    protected void doGet(HttpServletRequest request, HttpServletResponse response)
            throws IOException {
        int n = 100;
        try {
            n = Math.min(Integer.parseInt(request.getParameter("n")), 10_000);
        } catch (NumberFormatException e) {
            // the default
        }
        StringBuilder page = new StringBuilder();
        for (int i = 0; i < n; i++) {
            page.append(i * 31 % 97).append(i % 10 == 9 ? '\n' : ',');
        }
        response.setContentType("text/plain");
        response.getWriter().write(page.toString());
    }
}
